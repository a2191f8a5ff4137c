#include "base/recursive_timed_mutex.h"

namespace ha {

void RecursiveTimedMutex::lock() {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> g(m_);
  if (owner_ != me) released_.wait(g, [this] { return depth_ == 0; });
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
  if (owner_ != me && !released_.wait_until(g, deadline, [this] { return depth_ == 0; })) return false;
  owner_ = me;
  ++depth_;
  return true;
}

void RecursiveTimedMutex::unlock() {
  std::unique_lock<std::mutex> g(m_);
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
  if (--depth_ != 0) return;
  owner_ = std::thread::id();
  g.unlock();
  released_.notify_one();
}

}  // namespace ha
