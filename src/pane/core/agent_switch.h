#pragma once
// The one agent switch of the settings window and the monitor. It decides whether a start
// may go ahead (agent_start_rule.h: one rule, over the settings as the caller holds them),
// and starts or stops the agent: the agent's job loaded or unloaded through the helper tool,
// the tool's reply judged once, by the settings store that carries it (a refusal beeps, an
// error is logged), then the process list watched until it follows (agent_job_wait.h).
// What the user sees around it (the window's switch and sheets, the monitor's menu item and
// alerts) stays with each caller.
//
// Main thread only; each call blocks until the tool has answered and (start, stop) the wait
// has ended.
#include <cstdint>
#include <functional>
#include <string>

#include "helper/agent_job_request.h"
#include "pane/core/agent_job_wait.h"
#include "pane/core/agent_start_rule.h"
#include "pane/core/pane_settings_store.h"

namespace ha {

class AgentSwitch {
 public:
  struct Hooks {
    std::function<bool(int32_t port)> portInUse;
    // Runs one of agent_job_wait.h's waits with the caller's loop turning between looks
    // (start and stop only).
    std::function<bool(bool (*wait)(const AgentWait&))> waitFor;
    // The tool was allowed to act and reported that it could not: its reason, or "" when it
    // gave none. Not set: the store's log lines are all.
    std::function<void(AgentJobAction action, const std::string& reason)> jobFailed;
  };

  AgentSwitch(PaneSettingsStore& store, Hooks hooks);

  // The start rule over settings as the caller has them (the window: its fields as typed).
  AgentStartCheck check(const AgentStartSettings& settings) const;
  // The same rule over the stored settings, read in one tool run.
  bool okayToStartWithStoredSettings();

  // Loads the agent's job, then waits up to 4 s for its process: whether it runs.
  bool start();
  // Unloads the agent's job, then waits up to 2 s for its process to go: whether it went.
  bool stop();

  // Only the request through the tool, for a caller that waits on its own (lookAtAgent).
  void runJob(AgentJobAction action);

 private:

  PaneSettingsStore& store_;
  Hooks hooks_;
};

}  // namespace ha
