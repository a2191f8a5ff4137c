#pragma once
// The one agent switch of the settings window and the monitor. It decides whether a start
// may go ahead (agent_start_rule.h: one rule, over the settings as the caller holds them),
// and starts or stops the agent: the agent's job loaded or unloaded through the helper tool,
// the tool's reply judged once, by the settings store that carries it (a refusal beeps, an
// error is logged), then the process list watched until it follows (agent_job_wait.h).
// What the user sees around it (the window's switch and sheets, the monitor's menu item and
// alerts) stays with each caller.
//
// Nothing here blocks or turns the caller's loop: the tool runs through the caller's
// offThread hook, the looks at the process list come from its timer, and each start or
// stop ends by calling its continuation on the caller's thread. One start or stop at a
// time; the caller keeps the next one back until it has ended.
#include <cstdint>
#include <functional>
#include <string>

#include "helper/agent_job_request.h"
#include "pane/core/agent_job_wait.h"
#include "pane/core/agent_start_rule.h"
#include "pane/core/continuations.h"
#include "pane/core/pane_settings_store.h"

namespace ha {

class AgentSwitch {
 public:
  struct Hooks {
    std::function<bool(int32_t port)> portInUse;
    // Runs `work` (it blocks: a tool run) away from the caller's thread, then `then` back on
    // it. Tests may run both at once.
    std::function<void(std::function<void()> work, std::function<void()> then)> offThread;
    std::function<bool()> agentRuns;  // the process list's answer
    std::function<double()> now;      // monotonic seconds
    // Calls `fn` on the caller's thread `seconds` from now.
    std::function<void(double seconds, std::function<void()> fn)> after;
    double pollSeconds = 0.25;  // between looks at the process list
    // The tool was allowed to act and reported that it could not: its reason, or "" when it
    // gave none. Not set: the store's log lines are all.
    std::function<void(AgentJobAction action, const std::string& reason)> jobFailed;
  };

  AgentSwitch(PaneSettingsStore& store, Hooks hooks);

  // The start rule over settings as the caller has them (the window: its fields as typed).
  AgentStartCheck check(const AgentStartSettings& settings) const;
  // The same rule over the stored settings, read in one tool run (it blocks: the monitor
  // calls it through offThread).
  bool okayToStartWithStoredSettings();

  // Loads the agent's job, then watches up to 4 s for its process: `done(running)`.
  void start(std::function<void(bool running)> done);
  // Unloads the agent's job, then watches up to 2 s for its process to go: `done(gone)`.
  void stop(std::function<void(bool gone)> done);

  // Nothing started so far calls back any more (its owner is ending).
  void abandon() { continuations_.dropAll(); }

 private:
  void runJob(AgentJobAction action, std::function<void()> done);
  void lookAgain(AgentJobAction action, double since, std::function<void(bool)> done);

  PaneSettingsStore& store_;
  Hooks hooks_;
  Continuations continuations_;
};

}  // namespace ha
