#pragma once
// The settings window's agent switch in action: the slider's move judged by the start check
// over the fields as typed, starting and stopping through the shared switch
// (pane/core/agent_switch.h), the sessions sheet, and the agent's failure report answered by
// an unload. What the switch shows is its look (agent_switch_look.h); following an agent
// the window did not move is its follower (agent_follower.h).
//
// Nothing here blocks Qt's thread or turns its loop from inside a call: the tool's request
// runs on a thread of its own, the process list is looked at on a timer, and what follows
// runs as a continuation; the instruction says meanwhile that the agent is starting or
// stopping. Left-button input is dropped from the request until the wait has ended.
//
// Qt's thread only.
#include <QObject>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pane/core/agent_switch.h"
#include "pane/qt/off_thread_calls.h"
#include "pane/ui/agent_follower.h"
#include "pane/ui/agent_switch_look.h"

namespace ha {

class SettingsIO;
class WindowSheets;

struct AgentSwitchPanelHooks {
  PaneSettingsStore* store = nullptr;  // used by the switch's job, on the tool-run thread only
  // The window's thread of tool runs, and its reads and writes of the settings on it: the
  // job runs in order with them.
  OffThreadCalls* toolCalls = nullptr;
  SettingsIO* io = nullptr;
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
  std::function<void()> statusFileChanged;  // the agent's status file changed
};

class AgentSwitchPanel : public QObject {
 public:
  static constexpr int kPollSliceMilliseconds = 10;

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
  // The agent's report of a failed start: it is unloaded (after a start or stop under way),
  // and the user reads why.
  void agentDidDie(const std::string& errorString);

  AgentSwitchLook& look() { return look_; }
  const AgentSwitchLook& look() const { return look_; }
  AgentFollower& follower() { return follower_; }

 private:
  void afterSlice();
  void startFromSwitch();
  void stopFromSwitch();
  void openSessionsSheet(int32_t sessions);
  // The tool's request and the wait after it, with left-button input dropped meanwhile.
  void runJob(bool start, std::function<void(bool reached)> done);
  void finishSwitchAction();
  // The end of a start or stop the switch asked for; `complaint` is logged when the agent
  // did not follow.
  std::function<void(bool followed)> finishingSwitchAction(const char* complaint);
  // Tells the window, then runs what waited for the switch to be idle.
  void settle();

  AgentSwitchPanelHooks hooks_;
  AgentSwitchLook look_;
  AgentFollower follower_;
  AgentSwitch switch_;
  bool busy_ = false;
  std::unique_ptr<QObject> inputDropper_;
  std::function<void()> afterBusy_;  // the agent's failure report that came during a wait
};

}  // namespace ha
