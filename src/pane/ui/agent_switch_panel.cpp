#include "pane/ui/agent_switch_panel.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <chrono>

#include "base/console_log.h"
#include "pane/ui/kx_slider_control.h"
#include "pane/ui/settings_io.h"
#include "pane/ui/window_sheets.h"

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

AgentSwitch::Hooks switchHooks(const AgentSwitchPanelHooks& panel, QObject* context, OffThreadCalls& calls) {
  AgentSwitch::Hooks hooks;
  hooks.portInUse = panel.portInUse;
  hooks.offThread = [&calls](std::function<void()> work, std::function<void()> then) {
    calls.run(std::move(work), std::move(then));
  };
  hooks.agentRuns = panel.isDaemonRunning;
  hooks.now = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
  hooks.after = [context](double seconds, std::function<void()> fn) {
    QTimer::singleShot(int(seconds * 1000), context, std::move(fn));
  };
  hooks.pollSeconds = AgentSwitchPanel::kPollSliceMilliseconds / 1000.0;
  // The settings were not the trouble: the alert names what the tool could not do, and why.
  hooks.jobFailed = [text = panel.text, sheets = panel.sheets](AgentJobAction action, const std::string& reason) {
    const char* key = action == AgentJobAction::Load ? "AGENT_START_FAILED_FMT" : "AGENT_STOP_FAILED_FMT";
    sheets->showTextAlert(QString::fromStdString(text("AUTHENTICATED_COMMAND_FAILED_TITLE")),
                          QString::fromStdString(fillPlaceholders(text(key), {reason.empty() ? text("HELPER_TOOL_NO_REASON") : reason})));
  };
  return hooks;
}

AgentFollowerHooks followerHooks(const AgentSwitchPanelHooks& panel, AgentSwitchPanel* self) {
  AgentFollowerHooks hooks;
  hooks.isDaemonRunning = panel.isDaemonRunning;
  hooks.ownUid = panel.ownUid;
  hooks.statusFilePath = panel.statusFilePath;
  hooks.portFilePath = panel.portFilePath;
  hooks.switching = [self, sheets = panel.sheets] { return self->busy() || sheets->inProgress(); };
  hooks.agentDied = [self](const std::string& errorString) { self->agentDidDie(errorString); };
  hooks.refreshControlStates = panel.refreshControlStates;
  hooks.statusFileChanged = panel.statusFileChanged;
  return hooks;
}

}  // namespace

AgentSwitchPanel::AgentSwitchPanel(AgentSwitchPanelHooks hooks, AgentSwitchWidgets widgets)
    : hooks_(std::move(hooks)),
      look_(widgets, hooks_.text),
      follower_(followerHooks(hooks_, this), look_),
      switch_(*hooks_.store, switchHooks(hooks_, this, *hooks_.toolCalls)) {}

AgentSwitchPanel::~AgentSwitchPanel() {
  if (inputDropper_) qApp->removeEventFilter(inputDropper_.get());
}

// ---------------------------------------------------------------------------------------
// The slider's action, in steps: each ends by handing the next to Qt's loop.

void AgentSwitchPanel::onOffChanged() {
  if (busy_) return;
  busy_ = true;
  // The slider finishes drawing its move before the state is read.
  QTimer::singleShot(kPollSliceMilliseconds, this, [this] { afterSlice(); });
}

void AgentSwitchPanel::afterSlice() {
  const bool on = look_.switchedOn();
  const bool running = hooks_.isDaemonRunning();
  if (on && !running && okayToStartAgentWithInteraction()) {
    look_.showInstruction(hooks_.text("WAIT_FOR_AGENT_START_MSG"));
    // The instruction is drawn before the fields are stored.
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
  hooks_.io->write([](PaneSettingsStore& store) { store.setPreferenceAgentStatus(true); });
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
  look_.showInstruction(hooks_.text("WAIT_FOR_AGENT_STOP_MSG"));
  stopDaemon(finishingSwitchAction("Daemon is running, but it shouldn't be"));
}

void AgentSwitchPanel::finishSwitchAction() {
  const bool running = hooks_.isDaemonRunning();
  hooks_.io->write([running](PaneSettingsStore& store) { store.setPreferenceAgentStatus(running); });
  look_.setAgentStatus(running);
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

void AgentSwitchPanel::startDaemon(std::function<void(bool)> done) { runJob(true, std::move(done)); }

void AgentSwitchPanel::stopDaemon(std::function<void(bool)> done) { runJob(false, std::move(done)); }

void AgentSwitchPanel::runJob(bool start, std::function<void(bool)> done) {
  busy_ = true;
  // Input made while the tool runs and the window waits is dropped.
  if (!inputDropper_) {
    inputDropper_ = std::make_unique<LeftButtonInputDropper>();
    qApp->installEventFilter(inputDropper_.get());
  }
  auto ended = [this, done = std::move(done)](bool reached) {
    // Behind the input already queued, which the filter still drops.
    QMetaObject::invokeMethod(
        this,
        [this, done, reached] {
          if (inputDropper_) qApp->removeEventFilter(inputDropper_.get());
          inputDropper_.reset();
          busy_ = false;
          if (done) done(reached);
        },
        Qt::QueuedConnection);
  };
  if (start)
    switch_.start(std::move(ended));
  else
    switch_.stop(std::move(ended));
}

bool AgentSwitchPanel::okayToStartAgentWithInteraction() {
  const AgentStartCheck check = switch_.check(hooks_.typedSettings());
  look_.showPortCheck(check);
  return check.okay;
}

// ---------------------------------------------------------------------------------------
// The agent's failure report

void AgentSwitchPanel::agentDidDie(const std::string& errorString) {
  // An agent that fails while the window starts it reports before the start's wait ends:
  // its unload follows that wait.
  if (busy_) {
    afterBusy_ = [this, errorString] { agentDidDie(errorString); };
    return;
  }
  // The unload keeps the service manager from starting it again and again.
  stopDaemon([this, errorString](bool stopped) {
    hooks_.io->write([stopped](PaneSettingsStore& store) { store.setPreferenceAgentStatus(!stopped); });
    look_.setAgentStatus(!stopped);
    hooks_.refreshControlStates();
    hooks_.sheets->showTextAlert(
        QString::fromStdString(hooks_.text("AUTHENTICATED_COMMAND_FAILED_TITLE")),
        QString::fromStdString(errorString.empty() ? hooks_.text("AUTHENTICATED_COMMAND_FAILED_MSG") : errorString));
    settle();
  });
}

}  // namespace ha
