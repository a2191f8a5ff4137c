#pragma once
// What the agent publishes in the shared support folder, behind the calls the agent makes:
// the status file with its running summary, and the recent-sessions and recent-errors
// lists. (The port file is the agent's own: it writes it when it listens.)
//
// The agent gives a snapshot maker that fills a RunningSummarySnapshot under its own lock;
// this object adds the recent lists it keeps, builds the summary and writes it. Its own
// mutex guards only the lists and is never held while the snapshot maker runs.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/recent_error_codes.h"
#include "agent/recent_lists.h"
#include "agent/running_summary.h"
#include "agent/status_file_writer.h"
#include "base/value.h"

namespace ha {

class Bundle;

class AgentStatusFiles {
 public:
  struct Config {
    std::string folder{};  // the shared support folder
    // The agent's state, copied under its lock; nothing without a command server.
    std::function<std::optional<RunningSummarySnapshot>()> snapshot{};
    std::function<size_t()> recentSessionsLimit{};  // read afresh at each insertion
    std::function<size_t()> recentErrorsLimit{};
    std::function<double()> nowSince2001{};   // time stamps of the lists (default: system clock)
    StatusClock clock = StatusClock::real();  // throttling of the status file
    double lockBound = kStatusLockWaitBound;
  };

  AgentStatusFiles(Config config, Bundle& bundle);
  AgentStatusFiles(const AgentStatusFiles&) = delete;
  AgentStatusFiles& operator=(const AgentStatusFiles&) = delete;

  std::string statusFilePath() const;
  std::string recentSessionsPath() const;
  std::string recentErrorsPath() const;

  // At start: the placeholder status file when there is none, and both lists.
  void start();
  // Both lists from their files (a file that holds no list counts as missing).
  void loadRecentLists();

  // Something the summary shows changed: queue a (throttled) write.
  void sessionEvent() { writer_.writeRunningSummary(); }
  void summaryChanged() { writer_.writeRunningSummary(); }
  // Either of the above while the agent listens; the not-running form at once otherwise.
  void writeRunningSummary(bool listening);

  // A report for the user, with the text of its code's key.
  void recordRecentError(RecentError error, const std::vector<std::string>& arguments = {});
  void recordRecentError(int32_t code, const std::string& message);
  // An ended session's record; client-supplied strings in it are sanitized first.
  void recordEndedSession(const Value& record, const std::string& guid);

  // The flush request; register flushObserver() for the monitor's notification.
  bool flush() { return writer_.flushConnectionInfo(); }
  void setFlushRefresh(std::function<void()> refresh) { writer_.setFlushRefresh(std::move(refresh)); }
  DistributedNotificationCenter::Observer flushObserver() { return writer_.flushObserver(); }

  // The summary now ("gInf"), and the final not-running form written at once.
  Value runningSummary(uint64_t omitFlags = 0);
  [[nodiscard]] bool writeNotRunning();
  // The not-running form written straight to the file, past the writer's queue and
  // monitor: for an exit whose orderly path hangs.
  [[nodiscard]] bool writeNotRunningUnqueued();
  void waitUntilIdle() { writer_.waitUntilIdle(); }

  Value::Array recentSessions() const;
  Value::Array recentErrors() const;

 private:
  Value buildSummary();

  Config config_;
  Bundle& bundle_;
  mutable std::mutex listsMutex_;
  std::optional<Value::Array> recentSessions_;
  std::optional<Value::Array> recentErrors_;
  RunningSummaryWriter writer_;  // last: its queue may call buildSummary until it is gone
};

}  // namespace ha
