#pragma once
// Starting and stopping the agent from the monitor's menu, through the switch the settings
// window uses too (pane/core/agent_switch.h): the same start rule, over the stored settings
// (one tool run), the same job requests, reply judging and waits. This class adds the
// menu's side: the active-sessions question, the alerts, the item's title, the recorded
// run state and the state_changed notification. Whether the agent runs is the process
// list's answer, never the status file's.
//
// Main thread only, and nothing here blocks it: the lock, the settings and the tool's runs
// go through offThread, the question and the alerts answer through their continuations,
// the waits run on the caller's timer. A toggle asked for while one is under way is
// ignored; inProgress() says which one runs, for the menu to show.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/number_formats.h"
#include "pane/core/agent_switch.h"
#include "pane/core/continuations.h"
#include "pane/core/pane_settings_store.h"

namespace ha {

class MonitorAgentSwitch {
 public:
  struct Hooks {
    std::function<bool()> agentRuns;             // a root process named HalvoAgentRemote exists
    std::function<bool(int32_t port)> portInUse;
    // Runs `work` away from the main thread, then `then` on it.
    std::function<void(std::function<void()> work, std::function<void()> then)> offThread;
    // Calls `fn` on the main thread `seconds` from now.
    std::function<void(double seconds, std::function<void()> fn)> after;
    std::function<double()> now;                 // monotonic seconds
    std::function<int32_t()> activeSessionCount; // of the current snapshot
    // The active-sessions alert: `chosen(true)` when the first button (go on) was chosen.
    std::function<void(const std::string& message, const std::string& informative, const std::string& goOn,
                       const std::string& cancel, std::function<void(bool goOn)> chosen)>
        confirm;
    std::function<void(const std::string& title, const std::string& message, std::function<void()> closed)> alert;
    std::function<void(const std::string& title)> setItemTitle;
    std::function<void()> progressChanged;       // inProgress() changed
    std::function<void(bool running)> announce;  // the state_changed notification
    std::function<void()> beep;  // a start or stop that did not take (a refusal beeps through the store)
    std::function<void()> authorize;    // blocks: offThread runs it
    std::function<void()> deauthorize;  // blocks: offThread runs it
    TextLookup text;
  };

  // `store` reads and writes the agent's settings and carries the job requests.
  MonitorAgentSwitch(PaneSettingsStore& store, Hooks hooks);

  // The menu's action: starts a toggle, which ends on its own.
  void toggleStartStop();
  // The job under way: Load while starting, Unload while stopping (from the request to the
  // wait's end); nothing otherwise.
  std::optional<AgentJobAction> inProgress() const { return inProgress_; }
  bool busy() const { return busy_; }
  // Nothing under way calls back any more: the monitor is ending.
  void abandon();

  // The shared start rule over the stored settings, read in one tool run (it blocks).
  bool okayToStartAgent() { return switch_.okayToStartWithStoredSettings(); }

 private:
  void afterAuthorize();
  void startIfConfigured();
  void stopAgent();
  void setInProgress(std::optional<AgentJobAction> action);
  void finishChange(bool running);
  void failed(AgentJobAction action);
  void end();

  PaneSettingsStore& store_;
  Hooks hooks_;
  AgentSwitch switch_;
  Continuations continuations_;
  bool busy_ = false;
  std::optional<AgentJobAction> inProgress_;
};

// The informative text of the active-sessions alert.
std::string activeSessionsMessage(int32_t sessions, const TextLookup& text);

}  // namespace ha
