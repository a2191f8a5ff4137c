#include "base/recursive_timed_mutex.h"

namespace ha {

void RecursiveTimedMutex::lock() {
  const auto me = std::this_thread::get_id();
  // Only this thread makes itself the owner or stops being it, so it reads that alone.
  if (owner_.load(std::memory_order_relaxed) == me) {
    depth_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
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
  if (owner_.load(std::memory_order_relaxed) == me) {
    depth_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::lock_guard<std::mutex> g(m_);
  if (depth_ != 0 && owner_ != me) return false;
  owner_ = me;
  ++depth_;
  return true;
}

bool RecursiveTimedMutex::tryLockUntil(std::chrono::steady_clock::time_point deadline) {
  const auto me = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) == me) {
    depth_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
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
  if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
  // A nested level: the depth stays above 0, which nobody waits to see.
  if (depth_.load(std::memory_order_relaxed) > 1) {
    depth_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  std::unique_lock<std::mutex> g(m_);
  depth_ = 0;
  owner_ = std::thread::id();
  const bool someoneWaits = waiters_ != 0;
  g.unlock();
  // Most releases have no waiter: they cost no wake-up call then.
  if (someoneWaits) released_.notify_one();
}

}  // namespace ha
