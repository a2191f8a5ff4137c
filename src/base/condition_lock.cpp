/*
 * The locking calls all go through takeIf, which waits on one condition variable until the lock is
 * free with the wanted condition, then marks it held. The mutex is kept only while held_ and
 * condition_ are read or changed, not while a caller owns the lock, so condition() can be read
 * meanwhile.
 */
#include "base/condition_lock.h"

namespace ha {

int ConditionLock::condition() const {
  std::lock_guard<std::mutex> g(mutex_);
  return condition_;
}

// Waits until the lock is free (and, unless anyCondition, has the condition), then takes it.
// A null deadline waits forever.
bool ConditionLock::takeIf(bool anyCondition, int condition, Clock::time_point* deadline) {
  std::unique_lock<std::mutex> g(mutex_);
  auto ready = [&] { return !held_ && (anyCondition || condition_ == condition); };
  if (deadline == nullptr) {
    changed_.wait(g, ready);
  } else if (!changed_.wait_until(g, *deadline, ready)) {
    return false;
  }
  held_ = true;
  return true;
}

void ConditionLock::lock() { takeIf(true, 0, nullptr); }

bool ConditionLock::tryLock() {
  // The predicate is tested even when the deadline is long past, so a free lock is taken without
  // waiting.
  Clock::time_point now = Clock::time_point::min();
  return takeIf(true, 0, &now);
}

bool ConditionLock::lockBefore(Clock::time_point deadline) { return takeIf(true, 0, &deadline); }

void ConditionLock::lockWhenCondition(int condition) { takeIf(false, condition, nullptr); }

bool ConditionLock::tryLockWhenCondition(int condition) {
  Clock::time_point now = Clock::time_point::min();
  return takeIf(false, condition, &now);
}

bool ConditionLock::lockWhenCondition(int condition, Clock::time_point deadline) {
  return takeIf(false, condition, &deadline);
}

void ConditionLock::unlock() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

void ConditionLock::unlockWithCondition(int condition) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    held_ = false;
    condition_ = condition;
  }
  // Waiters may want different conditions, so all are woken; a single wake-up could go to one that
  // cannot proceed.
  changed_.notify_all();
}

}  // namespace ha
