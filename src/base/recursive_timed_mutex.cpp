#include "base/recursive_timed_mutex.h"

#include <atomic>

namespace ha {

// owner_ and depth_ are written under m_, except that the owner changes depth_ alone while
// it stays above 0 (a nested lock or unlock); so every access is atomic, and most of an
// object's locks, which are nested in one of its own, cost two atomics and no inner mutex.
// Only a thread itself makes itself the owner or stops being it, so it may read that alone.
namespace {

std::atomic_ref<std::thread::id> ownerOf(std::thread::id& owner) { return std::atomic_ref<std::thread::id>(owner); }
std::atomic_ref<unsigned> depthOf(unsigned& depth) { return std::atomic_ref<unsigned>(depth); }

}  // namespace

void RecursiveTimedMutex::lock() {
  const auto me = std::this_thread::get_id();
  if (ownerOf(owner_).load(std::memory_order_relaxed) == me) {
    depthOf(depth_).fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::unique_lock<std::mutex> g(m_);
  if (depthOf(depth_).load() != 0) {
    ++waiters_;
    released_.wait(g, [this] { return depthOf(depth_).load() == 0; });
    --waiters_;
  }
  ownerOf(owner_).store(me);
  depthOf(depth_).store(1);
}

bool RecursiveTimedMutex::try_lock() {
  const auto me = std::this_thread::get_id();
  if (ownerOf(owner_).load(std::memory_order_relaxed) == me) {
    depthOf(depth_).fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::lock_guard<std::mutex> g(m_);
  if (depthOf(depth_).load() != 0) return false;
  ownerOf(owner_).store(me);
  depthOf(depth_).store(1);
  return true;
}

bool RecursiveTimedMutex::tryLockUntil(std::chrono::steady_clock::time_point deadline) {
  const auto me = std::this_thread::get_id();
  if (ownerOf(owner_).load(std::memory_order_relaxed) == me) {
    depthOf(depth_).fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::unique_lock<std::mutex> g(m_);
  if (depthOf(depth_).load() != 0) {
    ++waiters_;
    const bool released = released_.wait_until(g, deadline, [this] { return depthOf(depth_).load() == 0; });
    --waiters_;
    if (!released) return false;
  }
  ownerOf(owner_).store(me);
  depthOf(depth_).store(1);
  return true;
}

void RecursiveTimedMutex::unlock() {
  if (ownerOf(owner_).load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
  if (depthOf(depth_).load(std::memory_order_relaxed) > 1) {
    depthOf(depth_).fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  std::unique_lock<std::mutex> g(m_);
  depthOf(depth_).store(0);
  ownerOf(owner_).store(std::thread::id());
  const bool someoneWaits = waiters_ != 0;
  g.unlock();
  // Most releases have no waiter: they cost no wake-up call then.
  if (someoneWaits) released_.notify_one();
}

}  // namespace ha
