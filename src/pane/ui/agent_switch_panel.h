#pragma once
// The settings window's agent switch: the slider and its instruction, the start check over
// the fields as typed (with the port's error beside its field), starting and stopping
// through the shared switch (pane/core/agent_switch.h), the sessions sheet, and following
// the agent's process (notifications of the agent and the monitor, the status file, the
// process list on the window's tick).
//
// Nothing here turns Qt's loop from inside a call: after the tool's request the process
// list is looked at on a timer (lookAtAgent), and what follows the wait runs as its
// continuation. Left-button input is dropped from the request until the wait has ended.
//
// Qt's thread only.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pane/core/agent_switch.h"
#include "platform/distributed_notifications.h"

class QLabel;
class QLineEdit;
class QWidget;

namespace ha {

class KXSliderControl;
class WindowSheets;

struct AgentSwitchPanelHooks {
  PaneSettingsStore* store = nullptr;
  WindowSheets* sheets = nullptr;
  std::function<std::string(const char* key)> text;
  std::function<bool()> isDaemonRunning;
  std::function<bool(int32_t port)> portInUse;
  std::function<void()> beep;
  uid_t ownUid = uid_t(-1);  // the monitor's notifications: root's or this user's
  std::string statusFilePath;
  std::string portFilePath;
  // The settings a start is judged by: the fields as typed.
  std::function<AgentStartSettings()> typedSettings;
  // Stores the fields before a start (edits not stored yet, then those a read filled).
  std::function<void()> storeFields;
  std::function<int32_t()> sessionCount;  // of the last status summary
  std::function<void()> refreshControlStates;
  std::function<void()> settled;  // a start, a stop or a sheet has ended
};

// The slider's widgets.
struct AgentSwitchWidgets {
  KXSliderControl* slider = nullptr;
  QLabel* instruction = nullptr;
  QLabel* onLabel = nullptr;
  QLabel* offLabel = nullptr;
  QLabel* portErrorIcon = nullptr;
  QLabel* portErrorField = nullptr;
  QLineEdit* portField = nullptr;
  QWidget* window = nullptr;  // its palette colours the labels
};

class AgentSwitchPanel : public QObject {
 public:
  static constexpr int kPollSliceMilliseconds = 10;
  // While the status file says the agent stopped and its process is still there, the
  // process list is asked again this often, at most kAgentStopLimitSeconds long.
  static constexpr int kFollowStopMilliseconds = 100;

  AgentSwitchPanel(AgentSwitchPanelHooks hooks, AgentSwitchWidgets widgets);
  ~AgentSwitchPanel() override;

  // The slider's action.
  void onOffChanged();
  // The job loaded (unloaded), then the process list watched: `done` with whether the agent
  // runs (is gone) at the end.
  void startDaemon(std::function<void(bool running)> done);
  void stopDaemon(std::function<void(bool stopped)> done);
  // A start or stop is under way (from the slider's action to its end).
  bool busy() const { return busy_; }

  bool okayToStartAgentWithInteraction();
  AgentStartCheck check(const AgentStartSettings& settings) const { return switch_.check(settings); }
  bool agentStatus() const { return agentStatus_; }
  void setAgentStatus(bool running);
  void applySwitchColours();
  void showInstruction(const std::string& text);

  // A notification of the system: the agent's failed start (root only), a start or stop
  // by the monitor (root or our own user); others are ignored.
  void distributedNotification(const std::string& name, const NotificationInfo& info, uid_t sender);
  void agentDidDie(const std::string& errorString);
  void agentStateChanged(bool running);
  // The switch follows the process list, unless a start, a stop or a sheet is under way.
  void followAgentProcess();
  // The status file was created, replaced or removed.
  void statusFileChanged();
  uint16_t daemonPublishedPortNumber() const;

 private:
  void afterSlice();
  void startFromSwitch();
  void stopFromSwitch();
  void openSessionsSheet(int32_t sessions);
  void waitForAgent(AgentJobAction action, std::function<void(bool reached)> done);
  void lookAtAgent();
  void endWait(bool reached);
  void finishSwitchAction();
  // The end of a start or stop the switch asked for; `complaint` is logged when the agent
  // did not follow.
  std::function<void(bool followed)> finishingSwitchAction(const char* complaint);
  void showPortError(const char* key);
  // Tells the window, then runs what waited for the switch to be idle.
  void settle();

  AgentSwitchPanelHooks hooks_;
  AgentSwitchWidgets w_;
  AgentSwitch switch_;
  bool agentStatus_ = false;
  bool busy_ = false;
  // The wait after a request.
  QTimer poll_;
  QElapsedTimer waited_;
  AgentJobAction waitingFor_ = AgentJobAction::Load;
  std::function<void(bool)> afterWait_;
  std::unique_ptr<QObject> inputDropper_;
  std::function<void()> afterBusy_;  // the agent's failure report that came during a wait
  // Following an agent on its way out.
  QTimer followStop_;
  int followStopTicks_ = 0;
};

}  // namespace ha
