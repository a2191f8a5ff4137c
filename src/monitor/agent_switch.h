#pragma once
// Starting and stopping the agent from the monitor's menu, through the switch the settings
// window uses too (pane/core/agent_switch.h): the same start rule, over the stored settings
// (one tool run), the same job requests, reply judging and waits. This class adds the
// menu's side: the active-sessions question, the alerts, the item's title, the recorded
// run state and the state_changed notification. Whether the agent runs is the process
// list's answer, never the status file's.
//
// Main thread only. The tool's runs block; the polls after a start or stop run the caller's
// loop (runLoopFor) so that the heartbeat goes on, and a toggle asked for meanwhile is
// ignored.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/number_formats.h"
#include "pane/core/agent_switch.h"
#include "pane/core/pane_settings_store.h"

namespace ha {

class MonitorAgentSwitch {
 public:
  struct Hooks {
    std::function<bool()> agentRuns;             // a root process named HalvoAgentRemote exists
    std::function<bool(int32_t port)> portInUse;
    std::function<void(double seconds)> runLoopFor;
    std::function<void(double seconds)> pause;   // blocks the thread
    std::function<double()> now;                 // monotonic seconds
    std::function<int32_t()> activeSessionCount; // of the current snapshot
    // The active-sessions alert: true when the first button (go on) was chosen.
    std::function<bool(const std::string& message, const std::string& informative, const std::string& goOn,
                       const std::string& cancel)>
        confirm;
    std::function<void(const std::string& title, const std::string& message)> alert;
    std::function<void(const std::string& title)> setItemTitle;
    std::function<void(bool running)> announce;  // the state_changed notification
    std::function<void()> beep;  // a start or stop that did not take (a refusal beeps through the store)
    std::function<void()> authorize;
    std::function<void()> deauthorize;
    TextLookup text;
  };

  // `store` reads and writes the agent's settings and carries the job requests.
  MonitorAgentSwitch(PaneSettingsStore& store, Hooks hooks);

  // The menu's action.
  void toggleStartStop();

  // Sends the start request, then polls a quarter second at a time, for up to 4 s, for the
  // agent's process: whether it runs at the end.
  bool startDaemon();
  // Sends the stop request (the tool waits for the agent's end), then polls up to 2 s; once
  // the process is gone, waits 1 s more and answers YES.
  bool stopDaemon();

  // The shared start rule over the stored settings, read in one tool run.
  bool okayToStartAgent() { return switch_.okayToStartWithStoredSettings(); }

 private:
  void finishChange(bool running);
  // The process list looked at every quarter second, the monitor's loop running between.
  AgentWait agentWait() const;

  PaneSettingsStore& store_;
  Hooks hooks_;
  AgentSwitch switch_;
  bool busy_ = false;
};

// The informative text of the active-sessions alert.
std::string activeSessionsMessage(int32_t sessions, const TextLookup& text);

}  // namespace ha
