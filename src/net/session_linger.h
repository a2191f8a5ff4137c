#pragma once
// Where a session that waits for a reclaim sleeps when the keeper of closed sessions
// (lingering_sessions.h) cannot take it: until its wait is over; a stop or a new idle limit
// wakes it. The mutex guards no field: taking it orders a wake after the sleeper's look at
// its state.
#include <chrono>
#include <condition_variable>
#include <optional>

#include "base/mutex.h"
#include "net/lingering_sessions.h"

namespace ha {

class SessionReclaim;

class SessionLinger {
 public:
  // Sleeps while `remaining` gives a time left.
  template <typename Remaining>
  void sleep(Remaining remaining) {
    MutexLock l(mutex_);
    // A millisecond beyond the limit, so that the wake finds it passed.
    while (auto left = remaining()) l.waitFor(wake_, *left + std::chrono::milliseconds(1));
  }
  // Makes the sleeper, and the keeper, look again now.
  void wake() {
    { MutexLock g(mutex_); }
    wake_.notify_all();
    lingering::wake();
  }

 private:
  friend class SessionReclaim;  // names mutex_ in its lock order
  Mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace ha
