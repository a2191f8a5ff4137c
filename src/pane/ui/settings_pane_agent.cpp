// The window's side of the agent switch (pane/core/agent_switch.h, shared with the monitor):
// the slider, the sessions sheet, the waits that keep the window drawing; the notifications
// of the agent and the monitor; the monitor's login item.
#include <fcntl.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QComboBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>

#include "base/console_log.h"
#include "pane/core/agent_job_wait.h"
#include "pane/core/monitor_login_item.h"
#include "pane/qt/qt_run_loop_bridge.h"
#include "pane/ui/kx_slider_control.h"
#include "pane/ui/settings_pane.h"
#include "platform/bundle.h"
#include "platform/file_utilities.h"
#include "platform/status_file_io.h"

namespace ha {

namespace {

// Drops left-button presses, releases and moves: clicks made while the window waited for
// the agent are not acted on afterwards.
class LeftButtonInputDropper : public QObject {
 public:
  // Meant for installation on qApp, where it sees events before their receivers do. Returning true
  // swallows the event; keys, paint events, timers and the other mouse buttons pass, so the window
  // goes on drawing.
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
        return static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
      case QEvent::MouseMove:
        // A move has no button that caused it, so the held buttons decide: a drag with the left
        // button is dropped, a plain hover passes.
        return (static_cast<QMouseEvent*>(event)->buttons() & Qt::LeftButton) != 0;
      default:
        return false;
    }
  }
};

// Runs a nested event loop for about the given time. Slots can run inside this call, so a caller
// must expect the window's state to have changed when it returns. The timer has the loop as its
// context and so cannot fire into a loop already gone.
void turnQtEventLoop(int milliseconds) {
  QEventLoop slice;
  QTimer::singleShot(milliseconds, &slice, &QEventLoop::quit);
  slice.exec();
}

}  // namespace

void ComVelltechnologiesPreferenceHalvosync::showInstruction(const char* key) {
  showTextIn(w_.instructionField, text(key));
}

// Runs one of the agent waits with callbacks that turn Qt's loop in short slices, and returns the
// wait's own answer. Since the loop turns, slots are entered again meanwhile; polling_ makes
// onOffChanged and followAgentProcess return at once until the wait is over.
bool ComVelltechnologiesPreferenceHalvosync::waitForAgent(bool (*wait)(const AgentWait&)) {
  polling_ = true;
  LeftButtonInputDropper dropper;
  qApp->installEventFilter(&dropper);
  QElapsedTimer clock;
  clock.start();
  const bool reached =
      wait(AgentWait{env_.isDaemonRunning, [] { turnQtEventLoop(kPollSliceMilliseconds); },
                     [&clock] { return double(clock.elapsed()) / 1000; },
                     // The pause after a stop turns the loop too: the window keeps drawing.
                     [](double seconds) {
                       // For a pause of 1.5 seconds the loop turns until 1500 ms have passed; the
                       // last slice may run slightly over.
                       QElapsedTimer paused;
                       paused.start();
                       while (double(paused.elapsed()) < seconds * 1000) turnQtEventLoop(kPollSliceMilliseconds);
                     }});
  // Input that came in while waiting is still queued: one drain with the filter on.
  QCoreApplication::processEvents();
  qApp->removeEventFilter(&dropper);
  // Cleared after the drain, so that slots run by the drain still see the wait as going on.
  polling_ = false;
  return reached;
}

// The hooks hold a bare pointer to the window, so they must not be called once it is gone.
AgentSwitch::Hooks ComVelltechnologiesPreferenceHalvosync::agentSwitchHooks() {
  AgentSwitch::Hooks hooks;
  hooks.portInUse = env_.portInUse;
  hooks.waitFor = [this](bool (*wait)(const AgentWait&)) { return waitForAgent(wait); };
  // The settings were not the trouble: the alert names what the tool could not do, and why.
  hooks.jobFailed = [this](AgentJobAction action, const std::string& reason) {
    // Any action other than Load takes the stop text.
    const char* key = action == AgentJobAction::Load ? "AGENT_START_FAILED_FMT" : "AGENT_STOP_FAILED_FMT";
    openTextAlert(QString::fromStdString(text("AUTHENTICATED_COMMAND_FAILED_TITLE")),
                  QString::fromStdString(fillPlaceholders(text(key), {reason.empty() ? text("HELPER_TOOL_NO_REASON") : reason})));
  };
  return hooks;
}

bool ComVelltechnologiesPreferenceHalvosync::startDaemon() { return agentSwitch_->start(); }

bool ComVelltechnologiesPreferenceHalvosync::stopDaemon() { return agentSwitch_->stop(); }

// Acts when the slider and the process disagree: on without a process starts the agent, off with
// one stops it. In the other cases, a refused start included, finishSwitchAction sets the window
// back to the process's real state.
void ComVelltechnologiesPreferenceHalvosync::onOffChanged() {
  if (polling_) return;
  // The slider is read after this slice, so what counts is where it stands then.
  turnQtEventLoop(kPollSliceMilliseconds);
  const bool on = slider_->state() == 1;
  const bool running = env_.isDaemonRunning();
  if (on && !running && okayToStartAgentWithInteraction()) {
    showInstruction("WAIT_FOR_AGENT_START_MSG");
    turnQtEventLoop(kPollSliceMilliseconds);
    // Stored ahead of the start as the wish; after a failed start finishSwitchAction overwrites it
    // with false.
    env_.store->setPreferenceAgentStatus(true);
    // Edits and trusted fields are dealt with before startDaemon, so that the agent does not start
    // ahead of them.
    finishPendingEdits();
    writeTrustedFields();
    if (!startDaemon()) {
      if (env_.beep) env_.beep();
      logError("Daemon is not running, but it should be");
    }
  } else if (!on && running) {
    // With sessions open nothing is stopped yet: the sheet's answer goes to
    // activeSessionsWarnSheetDidEnd, which finishes the action in place of this call.
    if (sessionCount() > 0) {
      openSessionsSheet(sessionCount());
      return;
    }
    stopAndReport();
  }
  finishSwitchAction();
}

// A failed stop is only beeped and logged here. Callers must go on to finishSwitchAction, which
// brings the stored status and the controls in line with the process.
void ComVelltechnologiesPreferenceHalvosync::stopAndReport() {
  showInstruction("WAIT_FOR_AGENT_STOP_MSG");
  turnQtEventLoop(kPollSliceMilliseconds);
  if (!stopDaemon()) {
    if (env_.beep) env_.beep();
    logError("Daemon is running, but it shouldn't be");
  }
}

// Asks for the process again instead of relying on what start or stop returned, so the store and
// the window get the same observed state.
void ComVelltechnologiesPreferenceHalvosync::finishSwitchAction() {
  const bool running = env_.isDaemonRunning();
  env_.store->setPreferenceAgentStatus(running);
  setAgentStatus(running);
  refreshControlStates();
}

// Returns as soon as the sheet is open; the answer comes later through finished. One session has a
// sentence of its own, while 3 sessions put "3" into the plural text.
void ComVelltechnologiesPreferenceHalvosync::openSessionsSheet(int32_t sessions) {
  const QString information =
      sessions == 1 ? QString::fromStdString(text("ACTIVE_SESSION_MSG"))
                    : QString::fromStdString(fillPlaceholders(text("ACTIVE_SESSIONS_MSG"), {std::to_string(sessions)}));
  const QString title = QString::fromStdString(text("ACTIVE_SESSIONS_TITLE"));
  QMessageBox* box = newSheet("sessionsSheet", title, title, information);
  QPushButton* proceed = box->addButton(QString::fromStdString(text("CONTINUE")), QMessageBox::AcceptRole);
  QPushButton* cancel = box->addButton(QString::fromStdString(text("CANCEL")), QMessageBox::RejectRole);
  box->setDefaultButton(proceed);
  // Escape counts as Cancel, so leaving the sheet that way keeps the agent running.
  box->setEscapeButton(cancel);
  QObject::connect(box, &QMessageBox::finished, this, [this, box, proceed] {
    // The button is turned into a code while the box still exists. The rest is deferred to the
    // next loop turn, because stopping the agent turns nested loops and must not do so inside the
    // box's own signal.
    const int code = box->clickedButton() == proceed ? kContinueButtonCode : kContinueButtonCode + 1;
    QTimer::singleShot(0, this, [this, code] { activeSessionsWarnSheetDidEnd(code); });
  });
  // Until the sheet has ended, this keeps followAgentProcess from changing the state under it.
  alertInProgress_ = true;
  sheet_ = box;
  box->open();
}

void ComVelltechnologiesPreferenceHalvosync::activeSessionsWarnSheetDidEnd(int returnCode) {
  alertInProgress_ = false;
  if (returnCode == kContinueButtonCode) stopAndReport();
  finishSwitchAction();
  // A close asked for during the sheet is carried out last, after the switch has settled. The flag
  // is cleared first, so the request is used once.
  if (closeDeferred_) {
    closeDeferred_ = false;
    close();
  }
}

// An abnormal exit counts only from root, a state change from root or this user. The test against
// -1 matters because ownUid defaults to -1: without it, an unset ownUid would match a sender of
// -1.
void ComVelltechnologiesPreferenceHalvosync::distributedNotification(const std::string& name,
                                                                     const NotificationInfo& info, uid_t sender) {
  // A missing key reads as an empty string, so a state change without "state" counts as stopped.
  auto entry = [&](const char* key) {
    auto it = info.find(key);
    return it == info.end() ? std::string() : it->second;
  };
  if (name == kNotificationAbnormalExit && sender == 0) {
    agentDidDie(entry("errorString"));
  } else if (name == kNotificationStateChanged && (sender == 0 || sender == env_.ownUid) &&
             sender != uid_t(-1)) {
    agentStateChanged(entry("state") == "1");
  }
}

void ComVelltechnologiesPreferenceHalvosync::agentDidDie(const std::string& errorString) {
  // The unload keeps the service manager from starting it again and again.
  const bool stopped = stopDaemon();
  // When the stop fails, the agent is stored and shown as on.
  env_.store->setPreferenceAgentStatus(!stopped);
  setAgentStatus(!stopped);
  refreshControlStates();
  openTextAlert(QString::fromStdString(text("AUTHENTICATED_COMMAND_FAILED_TITLE")),
                QString::fromStdString(errorString.empty() ? text("AUTHENTICATED_COMMAND_FAILED_MSG") : errorString));
}

void ComVelltechnologiesPreferenceHalvosync::agentStateChanged(bool running) {
  setAgentStatus(running);
  refreshControlStates();
}

// Compares the process with the state last shown and refreshes only on a difference. During a wait
// or a sheet it does nothing, since the code that began those settles the state itself.
void ComVelltechnologiesPreferenceHalvosync::followAgentProcess() {
  if (polling_ || alertInProgress_) return;
  const bool running = env_.isDaemonRunning();
  if (running != agentStatus_) agentStateChanged(running);
}

void ComVelltechnologiesPreferenceHalvosync::statusFileChanged() {
  followAgentProcess();
  updateAboutStatus(false);
  // The agent writes "not running" on its way out, while its process is still there.
  std::optional<Value> status = readStatusPropertyList(env_.statusFilePath);
  // Null when the file cannot be read, is no dictionary or lacks "runstat"; the test below treats
  // these like a false value.
  const Value* running = status && status->isDictionary() ? status->find("runstat") : nullptr;
  // Needed only while the window still shows the agent as on: the timer then follows the process
  // until it is gone. Another change of the file starts the count and the timer afresh.
  if (agentStatus_ && (!running || !running->boolValue())) {
    followStopTicks_ = 0;
    followStopTimer_.start(kFollowStopMilliseconds);
  }
}

// Gives 0 when the file cannot be read or does not begin with a number; a trailing newline does no
// harm, so "49160" and a newline give 49160.
uint16_t ComVelltechnologiesPreferenceHalvosync::daemonPublishedPortNumber() const {
  std::string why;
  std::optional<std::string> text = readSmallRegularFile(AT_FDCWD, env_.portFilePath.c_str(), 64, &why);
  if (!text) return 0;
  return uint16_t(std::strtol(text->c_str(), nullptr, 10));
}

// Both facts are read first and each step is taken only where it is needed: a monitor already
// listed but not running is just launched, and one running without a login item is just asked to
// quit.
void ComVelltechnologiesPreferenceHalvosync::showMonitorInMenuBarCheckboxClicked() {
  const std::string& path = env_.monitorProgramPath;
  const bool running = env_.monitorRunning && env_.monitorRunning();
  const bool listed = loginWindowEntryExistsFor(path);
  if (w_.showMonitorInMenuBarCheckbox->isChecked()) {
    if (!listed && !addLoginWindowEntryFor(env_.autostartFolder, path))
      logError("The monitor's login item could not be written in %s", env_.autostartFolder.c_str());
    if (!running && env_.launchApplication) env_.launchApplication(path);
  } else {
    if (listed) removeLoginWindowEntryFor(env_.autostartFolder, path);
    if (running && env_.postMonitorQuit)
      terminateHAMonitorBackgrounder(env_.monitorQuitLimitSeconds, env_.postMonitorQuit, env_.monitorRunning);
  }
  refreshControlStates();
}

PaneNotificationObservers::PaneNotificationObservers(ComVelltechnologiesPreferenceHalvosync& window,
                                                     DistributedNotificationCenter& center, RunLoop& loop)
    : center_(center) {
  // Becomes null when the window is destroyed. It is tested inside the posted call, on the thread
  // the window lives on, so a notification still queued then is dropped.
  QPointer<ComVelltechnologiesPreferenceHalvosync> target(&window);
  for (const char* name : {kNotificationAbnormalExit, kNotificationStateChanged})
    ids_.push_back(center.addObserver(
        name,
        [target](const std::string& n, const NotificationInfo& info, uid_t sender) {
          postToQtThread([target, n, info, sender] {
            if (target) target->distributedNotification(n, info, sender);
          });
        },
        loop));
}

PaneNotificationObservers::~PaneNotificationObservers() {
  for (auto id : ids_) center_.removeObserver(id);
}

}  // namespace ha
