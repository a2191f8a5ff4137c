#pragma once
// When a session last answered a request: the idle limit and the reclaim linger count from
// it. On the steady clock alone: it is noted after every reply, and a reader on another
// thread (the keeper of closed sessions) asks how long ago. Its lock is a leaf.
#include <chrono>
#include <optional>

#include "base/mutex.h"

namespace ha {

class SessionReclaim;

class SessionClock {
 public:
  using Clock = std::chrono::steady_clock;

  void note() {
    const auto now = Clock::now();
    MutexLock g(mutex_);
    last_ = now;
  }
  void clear() {
    MutexLock g(mutex_);
    last_.reset();
  }
  // 0 before the first note.
  double secondsSinceLast() const {
    MutexLock g(mutex_);
    if (!last_) return 0;
    return std::chrono::duration<double>(Clock::now() - *last_).count();
  }

 private:
  friend class SessionReclaim;  // names mutex_ in its lock order
  mutable Mutex mutex_;
  std::optional<Clock::time_point> last_ GUARDED_BY(mutex_);
};

}  // namespace ha
