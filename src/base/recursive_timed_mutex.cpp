/*
 * Lets one thread hold the lock at several levels while others wait. Each acquiring method first
 * tries reenter(), which settles a nested level with the atomics alone; otherwise it takes m_,
 * needs depth_ to be 0 and records the new owner. Only the release of the last level takes m_
 * again.
 */
#include "base/recursive_timed_mutex.h"

namespace ha {

bool RecursiveTimedMutex::reenter() {
  if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return false;
  depth_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void RecursiveTimedMutex::lock() {
  if (reenter()) return;
  std::unique_lock<std::mutex> g(m_);
  if (depth_ != 0) {
    ++waiters_;
    // The condition is tested again after each wake-up, because another thread may have taken the
    // free mutex first.
    released_.wait(g, [this] { return depth_ == 0; });
    --waiters_;
  }
  owner_ = std::this_thread::get_id();
  depth_ = 1;
}

bool RecursiveTimedMutex::try_lock() {
  if (reenter()) return true;
  std::lock_guard<std::mutex> g(m_);
  if (depth_ != 0) return false;
  owner_ = std::this_thread::get_id();
  depth_ = 1;
  return true;
}

bool RecursiveTimedMutex::tryLockUntil(std::chrono::steady_clock::time_point deadline) {
  if (reenter()) return true;
  std::unique_lock<std::mutex> g(m_);
  if (depth_ != 0) {
    ++waiters_;
    const bool released = released_.wait_until(g, deadline, [this] { return depth_ == 0; });
    --waiters_;
    if (!released) return false;
  }
  owner_ = std::this_thread::get_id();
  depth_ = 1;
  return true;
}

void RecursiveTimedMutex::unlock() {
  if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
  // A nested level: the mutex stays held, so no other thread needs to see the change.
  if (depth_.load(std::memory_order_relaxed) > 1) {
    depth_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  std::unique_lock<std::mutex> g(m_);
  depth_ = 0;
  owner_ = std::thread::id();
  // Read while m_ is still held, as it guards waiters_.
  const bool someoneWaits = waiters_ != 0;
  g.unlock();
  // Most releases have no waiter: they cost no wake-up call then.
  if (someoneWaits) released_.notify_one();
}

}  // namespace ha
