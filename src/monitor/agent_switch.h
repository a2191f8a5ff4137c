#pragma once
// Starting and stopping the agent from the monitor's menu. The agent is root's, so every
// step goes through the helper tool: loading or unloading the agent's job file (tasks 1
// and 2), reading the settings that say whether a start may go ahead and recording the
// wanted run state (tasks 5 to 7). Whether the agent runs is the process list's answer,
// never the status file's.
//
// Main thread only. The tool's runs block; the polls after a start or stop run the caller's
// loop (runLoopFor) so that the heartbeat goes on, and a toggle asked for meanwhile is
// ignored.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/number_formats.h"
#include "base/value.h"
#include "helper/agent_job_request.h"
#include "pane/core/agent_job_wait.h"
#include "pane/core/pane_settings_store.h"
#include "pane/core/secure_tool_runner.h"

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
    std::function<void()> beep;
    std::function<void()> authorize;
    std::function<void()> deauthorize;
    TextLookup text;
  };

  // `store` reads and writes the agent's settings through `runner`, which also carries the
  // job requests.
  MonitorAgentSwitch(SecureToolRunner& runner, PaneSettingsStore& store, Hooks hooks);

  // The menu's action.
  void toggleStartStop();

  // Sends the start request, then polls a quarter second at a time, for up to 4 s, for the
  // agent's process: whether it runs at the end.
  bool startDaemon();
  // Sends the stop request (the tool waits for the agent's end), then polls up to 2 s; once
  // the process is gone, waits 1 s more and answers YES.
  bool stopDaemon();

  // The settings window's rule over the stored settings (agent_start_rule.h), read in one
  // tool run.
  bool okayToStartAgent();

  // The settings one at a time (each one tool run).
  uint16_t preferencePortType() { return store_.preferencePortType(); }
  uint16_t preferencePort() { return store_.preferencePort(); }
  std::string preferenceAgentName();  // "" when absent or not text
  std::string preferenceUserName() { return store_.preferenceUserName().value_or(""); }
  std::string preferencePasswordForUserName(const std::string& userName) {
    return store_.preferencePasswordForUserName(userName).value_or("");
  }

 private:
  // Runs a job request and judges the reply: a refusal beeps and logs, a failure of the tool
  // logs the reply and the request.
  void runJobRequest(AgentJobAction action);
  void finishChange(bool running);
  // The process list looked at every quarter second, the monitor's loop running between.
  AgentWait agentWait() const;

  SecureToolRunner& runner_;
  PaneSettingsStore& store_;
  Hooks hooks_;
  bool busy_ = false;
};

// The informative text of the active-sessions alert.
std::string activeSessionsMessage(int32_t sessions, const TextLookup& text);

}  // namespace ha
