#pragma once
// Where the agent sends what its status files record: the running summary, the recent
// sessions and the recent errors. The agent calls these and nothing else, so the writers
// can be swapped in without touching start-up or shutdown. This base writes nothing.
#include <string>

namespace ha {

class AgentStatusSink {
 public:
  virtual ~AgentStatusSink() = default;
  // At start-up: load the recent-sessions and recent-errors files.
  virtual void loadRecentLists() {}
  // One recent error (its code and its localized text).
  virtual void recordRecentError(int /*code*/, const std::string& /*text*/) {}
  // Writes the running summary now; runs on the status-file queue. `listening` is false
  // for the not-running form written at shutdown.
  virtual void writeRunningSummary(bool /*listening*/) {}
};

// Recent-error codes raised by start-up.
inline constexpr int kRecentErrorAbnormalStartup = 1;
inline constexpr int kRecentErrorAgentCrashed = 2;
inline constexpr int kRecentErrorNoComputerName = 1026;

}  // namespace ha
