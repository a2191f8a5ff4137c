#include "pane/ui/agent_switch_panel.h"

#include <fcntl.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <cstdlib>

#include "base/console_log.h"
#include "pane/core/agent_job_wait.h"
#include "pane/ui/kx_slider_control.h"
#include "pane/ui/window_sheets.h"
#include "platform/file_utilities.h"
#include "platform/status_file_io.h"

namespace ha {

namespace {

// Drops left-button presses, releases and moves: clicks made while the window waited for
// the agent are not acted on afterwards.
class LeftButtonInputDropper : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
        return static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
      case QEvent::MouseMove:
        return (static_cast<QMouseEvent*>(event)->buttons() & Qt::LeftButton) != 0;
      default:
        return false;
    }
  }
};

AgentSwitch::Hooks switchHooks(const AgentSwitchPanelHooks& panel, WindowSheets* sheets) {
  AgentSwitch::Hooks hooks;
  hooks.portInUse = panel.portInUse;
  // The settings were not the trouble: the alert names what the tool could not do, and why.
  hooks.jobFailed = [text = panel.text, sheets](AgentJobAction action, const std::string& reason) {
    const char* key = action == AgentJobAction::Load ? "AGENT_START_FAILED_FMT" : "AGENT_STOP_FAILED_FMT";
    sheets->showTextAlert(QString::fromStdString(text("AUTHENTICATED_COMMAND_FAILED_TITLE")),
                          QString::fromStdString(fillPlaceholders(text(key), {reason.empty() ? text("HELPER_TOOL_NO_REASON") : reason})));
  };
  return hooks;
}

}  // namespace

AgentSwitchPanel::AgentSwitchPanel(AgentSwitchPanelHooks hooks, AgentSwitchWidgets widgets)
    : hooks_(std::move(hooks)), w_(widgets), switch_(*hooks_.store, switchHooks(hooks_, hooks_.sheets)) {
  poll_.setInterval(kPollSliceMilliseconds);
  QObject::connect(&poll_, &QTimer::timeout, this, [this] { lookAtAgent(); });
  QObject::connect(&followStop_, &QTimer::timeout, this, [this] {
    followAgentProcess();
    if (!agentStatus_ || ++followStopTicks_ * kFollowStopMilliseconds > kAgentStopLimitSeconds * 1000) followStop_.stop();
  });
}

AgentSwitchPanel::~AgentSwitchPanel() {
  if (inputDropper_) qApp->removeEventFilter(inputDropper_.get());
}

void AgentSwitchPanel::showInstruction(const std::string& text) { w_.instruction->setText(QString::fromStdString(text)); }

// ---------------------------------------------------------------------------------------
// The slider's action, in steps: each ends by handing the next to Qt's loop.

void AgentSwitchPanel::onOffChanged() {
  if (busy_) return;
  busy_ = true;
  // The slider finishes drawing its move before the state is read.
  QTimer::singleShot(kPollSliceMilliseconds, this, [this] { afterSlice(); });
}

void AgentSwitchPanel::afterSlice() {
  const bool on = w_.slider->state() == 1;
  const bool running = hooks_.isDaemonRunning();
  if (on && !running && okayToStartAgentWithInteraction()) {
    showInstruction(hooks_.text("WAIT_FOR_AGENT_START_MSG"));
    // The instruction is drawn before the tool's run holds the thread.
    QTimer::singleShot(kPollSliceMilliseconds, this, [this] { startFromSwitch(); });
  } else if (!on && running && hooks_.sessionCount() > 0) {
    busy_ = false;
    openSessionsSheet(hooks_.sessionCount());
  } else if (!on && running) {
    stopFromSwitch();
  } else {
    finishSwitchAction();
  }
}

void AgentSwitchPanel::startFromSwitch() {
  hooks_.store->setPreferenceAgentStatus(true);
  hooks_.storeFields();
  startDaemon(finishingSwitchAction("Daemon is not running, but it should be"));
}

std::function<void(bool)> AgentSwitchPanel::finishingSwitchAction(const char* complaint) {
  // An agent that did not follow beeps and is logged; the switch then shows the real state.
  return [this, complaint](bool followed) {
    if (!followed) {
      if (hooks_.beep) hooks_.beep();
      logError("%s", complaint);
    }
    finishSwitchAction();
  };
}

void AgentSwitchPanel::stopFromSwitch() {
  busy_ = true;
  showInstruction(hooks_.text("WAIT_FOR_AGENT_STOP_MSG"));
  QTimer::singleShot(kPollSliceMilliseconds, this,
                     [this] { stopDaemon(finishingSwitchAction("Daemon is running, but it shouldn't be")); });
}

void AgentSwitchPanel::finishSwitchAction() {
  const bool running = hooks_.isDaemonRunning();
  hooks_.store->setPreferenceAgentStatus(running);
  setAgentStatus(running);
  hooks_.refreshControlStates();
  busy_ = false;
  settle();
}

void AgentSwitchPanel::settle() {
  if (hooks_.settled) hooks_.settled();
  if (!afterBusy_) return;
  std::function<void()> next = std::move(afterBusy_);
  afterBusy_ = nullptr;
  next();
}

void AgentSwitchPanel::openSessionsSheet(int32_t sessions) {
  const QString information =
      sessions == 1 ? QString::fromStdString(hooks_.text("ACTIVE_SESSION_MSG"))
                    : QString::fromStdString(fillPlaceholders(hooks_.text("ACTIVE_SESSIONS_MSG"), {std::to_string(sessions)}));
  const QString title = QString::fromStdString(hooks_.text("ACTIVE_SESSIONS_TITLE"));
  QMessageBox* box = hooks_.sheets->newSheet("sessionsSheet", title, title, information);
  QPushButton* proceed = box->addButton(QString::fromStdString(hooks_.text("CONTINUE")), QMessageBox::AcceptRole);
  QPushButton* cancel = box->addButton(QString::fromStdString(hooks_.text("CANCEL")), QMessageBox::RejectRole);
  box->setDefaultButton(proceed);
  box->setEscapeButton(cancel);
  // "CONTINUE" stops the agent; either way the switch then shows the real state.
  hooks_.sheets->present(box, [this, proceed](QAbstractButton* clicked) {
    if (clicked == proceed)
      stopFromSwitch();
    else
      finishSwitchAction();
  });
}

// ---------------------------------------------------------------------------------------
// Starting and stopping

void AgentSwitchPanel::startDaemon(std::function<void(bool)> done) {
  busy_ = true;
  switch_.runJob(AgentJobAction::Load);
  waitForAgent(AgentJobAction::Load, std::move(done));
}

void AgentSwitchPanel::stopDaemon(std::function<void(bool)> done) {
  busy_ = true;
  switch_.runJob(AgentJobAction::Unload);
  waitForAgent(AgentJobAction::Unload, std::move(done));
}

void AgentSwitchPanel::waitForAgent(AgentJobAction action, std::function<void(bool)> done) {
  // Input queued while the tool ran, and made while the window waits, is dropped.
  if (!inputDropper_) {
    inputDropper_ = std::make_unique<LeftButtonInputDropper>();
    qApp->installEventFilter(inputDropper_.get());
  }
  waitingFor_ = action;
  afterWait_ = std::move(done);
  waited_.start();
  poll_.start();
}

void AgentSwitchPanel::lookAtAgent() {
  const AgentWaitLook look = ha::lookAtAgent(waitingFor_, hooks_.isDaemonRunning(), double(waited_.elapsed()) / 1000);
  if (!look.over) return;
  poll_.stop();
  if (look.pauseSeconds > 0)
    QTimer::singleShot(int(look.pauseSeconds * 1000), this, [this, reached = look.reached] { endWait(reached); });
  else
    endWait(look.reached);
}

void AgentSwitchPanel::endWait(bool reached) {
  // Behind the input already queued, which the filter still drops.
  QMetaObject::invokeMethod(
      this,
      [this, reached] {
        if (inputDropper_) qApp->removeEventFilter(inputDropper_.get());
        inputDropper_.reset();
        std::function<void(bool)> done = std::move(afterWait_);
        afterWait_ = nullptr;
        busy_ = false;
        if (done) done(reached);
      },
      Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------
// The start check and the slider's look

bool AgentSwitchPanel::okayToStartAgentWithInteraction() {
  const AgentStartCheck check = switch_.check(hooks_.typedSettings());
  // An empty port field asks for a port; only a port typed in is flagged.
  if (check.portError && !w_.portField->text().trimmed().isEmpty()) {
    showPortError(check.portError);
  } else {
    w_.portErrorIcon->hide();
    w_.portErrorField->hide();
  }
  return check.okay;
}

void AgentSwitchPanel::showPortError(const char* key) {
  w_.portErrorField->setText(QString::fromStdString(hooks_.text(key)));
  w_.portErrorIcon->show();
  w_.portErrorField->show();
}

void AgentSwitchPanel::setAgentStatus(bool running) {
  agentStatus_ = running;
  showInstruction(hooks_.text(running ? "AGENT_DEACTIVATE_MSG" : "AGENT_ACTIVATE_MSG"));
  w_.slider->setState(running ? 1 : 0);
  w_.slider->updateUI();
  applySwitchColours();
}

void AgentSwitchPanel::applySwitchColours() {
  KXSliderControl* slider = w_.slider;
  const QPalette base = w_.window->palette();  // the disabled text colour, and Highlight when on
  QPalette offPalette = base;
  offPalette.setColor(QPalette::WindowText, base.color(slider->isEnabled() ? QPalette::Active : QPalette::Disabled,
                                                        QPalette::WindowText));
  w_.offLabel->setPalette(offPalette);
  QPalette onPalette = base;
  QColor onColour = !slider->isEnabled()   ? base.color(QPalette::Disabled, QPalette::WindowText)
                    : slider->state() == 1 ? base.color(QPalette::Active, QPalette::Highlight)
                                           : base.color(QPalette::Active, QPalette::WindowText);
  onPalette.setColor(QPalette::Active, QPalette::WindowText, onColour);
  onPalette.setColor(QPalette::Inactive, QPalette::WindowText, onColour);
  w_.onLabel->setPalette(onPalette);
}

// ---------------------------------------------------------------------------------------
// Following the agent

void AgentSwitchPanel::distributedNotification(const std::string& name, const NotificationInfo& info, uid_t sender) {
  auto entry = [&](const char* key) {
    auto it = info.find(key);
    return it == info.end() ? std::string() : it->second;
  };
  if (name == kNotificationAbnormalExit && sender == 0) {
    agentDidDie(entry("errorString"));
  } else if (name == kNotificationStateChanged && (sender == 0 || sender == hooks_.ownUid) &&
             sender != uid_t(-1)) {
    agentStateChanged(entry("state") == "1");
  }
}

void AgentSwitchPanel::agentDidDie(const std::string& errorString) {
  // An agent that fails while the window starts it reports before the start's wait ends:
  // its unload follows that wait.
  if (busy_) {
    afterBusy_ = [this, errorString] { agentDidDie(errorString); };
    return;
  }
  // The unload keeps the service manager from starting it again and again.
  stopDaemon([this, errorString](bool stopped) {
    hooks_.store->setPreferenceAgentStatus(!stopped);
    setAgentStatus(!stopped);
    hooks_.refreshControlStates();
    hooks_.sheets->showTextAlert(
        QString::fromStdString(hooks_.text("AUTHENTICATED_COMMAND_FAILED_TITLE")),
        QString::fromStdString(errorString.empty() ? hooks_.text("AUTHENTICATED_COMMAND_FAILED_MSG") : errorString));
    settle();
  });
}

void AgentSwitchPanel::agentStateChanged(bool running) {
  setAgentStatus(running);
  hooks_.refreshControlStates();
}

void AgentSwitchPanel::followAgentProcess() {
  if (busy_ || hooks_.sheets->inProgress()) return;
  const bool running = hooks_.isDaemonRunning();
  if (running != agentStatus_) agentStateChanged(running);
}

void AgentSwitchPanel::statusFileChanged() {
  followAgentProcess();
  // The agent writes "not running" on its way out, while its process is still there.
  std::optional<Value> status = readStatusPropertyList(hooks_.statusFilePath);
  const Value* running = status && status->isDictionary() ? status->find("runstat") : nullptr;
  if (agentStatus_ && (!running || !running->boolValue())) {
    followStopTicks_ = 0;
    followStop_.start(kFollowStopMilliseconds);
  }
}

uint16_t AgentSwitchPanel::daemonPublishedPortNumber() const {
  std::string why;
  std::optional<std::string> text = readSmallRegularFile(AT_FDCWD, hooks_.portFilePath.c_str(), 64, &why);
  if (!text) return 0;
  return uint16_t(std::strtol(text->c_str(), nullptr, 10));
}

}  // namespace ha
