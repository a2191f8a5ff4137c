#include "base/recursive_timed_mutex.h"

namespace ha {

void RecursiveTimedMutex::lock() {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> g(m_);
  if (owner_ != me && depth_ != 0) {
    ++waiters_;
    released_.wait(g, [this] { return depth_ == 0; });
    --waiters_;
  }
  owner_ = me;
  ++depth_;
}

bool RecursiveTimedMutex::try_lock() {
  const auto me = std::this_thread::get_id();
  std::lock_guard<std::mutex> g(m_);
  if (depth_ != 0 && owner_ != me) return false;
  owner_ = me;
  ++depth_;
  return true;
}

bool RecursiveTimedMutex::tryLockUntil(std::chrono::steady_clock::time_point deadline) {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> g(m_);
  if (owner_ != me && depth_ != 0) {
    ++waiters_;
    const bool released = released_.wait_until(g, deadline, [this] { return depth_ == 0; });
    --waiters_;
    if (!released) return false;
  }
  owner_ = me;
  ++depth_;
  return true;
}

void RecursiveTimedMutex::unlock() {
  std::unique_lock<std::mutex> g(m_);
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
  if (--depth_ != 0) return;
  owner_ = std::thread::id();
  const bool someoneWaits = waiters_ != 0;
  g.unlock();
  // Most releases have no waiter: they cost no wake-up call then.
  if (someoneWaits) released_.notify_one();
}

}  // namespace ha
