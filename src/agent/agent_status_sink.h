#pragma once
// Where the agent sends what its status files record: the running summary, the recent
// sessions and the recent errors. The agent calls these and nothing else, so the writers
// can be swapped in without touching start-up or shutdown. This base writes nothing.
// The calls come from the main loop, the command threads and the status queue at once,
// so an implementation guards its own state.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/recent_error_codes.h"
#include "agent/running_summary.h"
#include "base/value.h"

namespace ha {

// What the agent hands its sink before start-up: where the files live and how to read the
// agent's state.
struct AgentStatusSource {
  std::string supportFolder{};
  // The agent's state, copied under the agent lock; nothing once the command server is gone
  // (the summary is then the not-running form).
  std::function<std::optional<RunningSummarySnapshot>()> snapshot{};
  // Brings the records of the live sessions up to date (before a flush writes them).
  std::function<void()> refreshSessions{};
  std::function<size_t()> recentSessionsLimit{};  // read afresh at each insertion
  std::function<size_t()> recentErrorsLimit{};
};

class AgentStatusSink {
 public:
  virtual ~AgentStatusSink() = default;
  // Once, before start-up and before any other call.
  virtual void attach(AgentStatusSource /*source*/) {}
  // At start-up: load the recent-sessions and recent-errors files.
  virtual void loadRecentLists() {}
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

}  // namespace ha
