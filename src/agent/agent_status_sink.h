#pragma once
// Where the agent sends what its status files record: the running summary, the recent
// sessions and the recent errors. The agent calls these and nothing else, so the writers
// can be swapped in without touching start-up or shutdown. This base writes nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "agent/recent_error_codes.h"
#include "base/value.h"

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
  // A recent error of the code table, its message formed from the arguments.
  virtual void recordRecentError(RecentError /*error*/, const std::vector<std::string>& /*arguments*/) {}
  // A session started, ended, logged in or changed: the summary is due (coalesced).
  virtual void sessionEvent() {}
  // The record of an ended, logged-in session, for the recent-sessions list.
  virtual void recordEndedSession(const Value& /*record*/, const std::string& /*guid*/) {}
  // Writes the summary now unless a flush was honoured less than 0.95 s ago.
  virtual bool flushConnectionInfo() { return false; }
  // The running summary as "gInf" answers it, without the parts the flags name.
  virtual Value runningSummary(uint64_t /*omitFlags*/) { return {}; }
};

// Recent-error codes raised by start-up.
inline constexpr int kRecentErrorAbnormalStartup = 1;
inline constexpr int kRecentErrorAgentCrashed = 2;
inline constexpr int kRecentErrorNoComputerName = 1026;

}  // namespace ha
