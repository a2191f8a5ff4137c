#pragma once
// The status file's writer: requests from any thread collapse into at most one write per
// 0.95 s, run one at a time on the writer's own queue. The summary is built when the write
// runs, not when it was asked for, so the last write always shows the last change.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/status_file_io.h"
#include "base/operation_queue.h"
#include "base/value.h"
#include "platform/distributed_notifications.h"

namespace ha {

// Monotonic seconds and a sleep; tests drive both by hand.
struct StatusClock {
  std::function<double()> now;
  std::function<void(double seconds)> sleepFor;
  static StatusClock real();
};

inline constexpr double kStatusWriteInterval = 0.95;  // seconds between writes
inline constexpr double kStatusFlushInterval = 0.95;  // seconds between honoured flushes
inline constexpr mode_t kStatusFileMode = 0644;

class RunningSummaryWriter {
 public:
  using Builder = std::function<Value()>;

  RunningSummaryWriter(std::string path, Builder build, StatusClock clock = StatusClock::real(),
                       double lockBound = kStatusLockWaitBound);
  // Waits for the queued write.
  ~RunningSummaryWriter();
  RunningSummaryWriter(const RunningSummaryWriter&) = delete;
  RunningSummaryWriter& operator=(const RunningSummaryWriter&) = delete;

  const std::string& path() const { return path_; }

  // Asks for a write (any thread; returns at once).
  void writeRunningSummary();
  // Writes `summary` now, bypassing the throttle: the last word at shutdown. A queued write
  // that has not built its summary yet gives way to it (the exit must not wait out the
  // interval); one already building finishes first. True when the file holds it.
  [[nodiscard]] bool writeImmediately(const Value& summary);
  void waitUntilIdle();

  // A flush request (the monitor's notification, or a direct call). Honoured unless the
  // last honoured one is less than 0.95 s old: then `refresh` runs (the agent brings its
  // session records up to date) and a write is queued. True when honoured.
  void setFlushRefresh(std::function<void()> refresh);
  bool flushConnectionInfo();
  // An observer for DistributedNotificationCenter::addObserver on the flush notification.
  DistributedNotificationCenter::Observer flushObserver();

  uint64_t writesDone() const;

 private:
  void runQueuedWrite();
  [[nodiscard]] bool writeValue(const Value& summary);

  const std::string path_;
  const Builder build_;
  const StatusClock clock_;
  const double lockBound_;
  OperationQueue queue_{1};
  mutable std::mutex mutex_;  // guards the fields below
  bool writeQueued_ = false;  // a queued write has not yet built its summary
  int immediateWrites_ = 0;   // writeImmediately calls under way
  std::optional<double> lastWriteEnd_;
  std::optional<double> lastFlush_;
  std::function<void()> flushRefresh_;
  uint64_t writes_ = 0;
};

// When the status file is missing, makes it hold an empty dictionary in its own format,
// so that readers find a file (an empty summary means "not running"). False when it could
// not be written.
bool ensureStatusFilePlaceholder(const std::string& path);

}  // namespace ha
