#pragma once
// A lock that carries an integer condition: threads take it only when the condition has a
// given value, and set the next value as they release it. Work is handed between threads
// this way (a command holds its lock while it runs and releases it with "ended"; a waiter
// takes it only in that state). Not recursive.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ha {

class ConditionLock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConditionLock(int condition = 0) : condition_(condition) {}
  ConditionLock(const ConditionLock&) = delete;
  ConditionLock& operator=(const ConditionLock&) = delete;

  // The current condition (a snapshot: it may change as soon as it is returned).
  int condition() const;

  // Takes the lock whatever the condition.
  void lock();
  bool tryLock();
  bool lockBefore(Clock::time_point deadline);

  // Takes the lock once it is free and its condition equals `condition`.
  void lockWhenCondition(int condition);
  bool tryLockWhenCondition(int condition);
  // False when the deadline passes first; a deadline in the past makes one attempt.
  bool lockWhenCondition(int condition, Clock::time_point deadline);

  // Releases the lock, keeping (unlock) or replacing (unlockWithCondition) the condition.
  void unlock();
  void unlockWithCondition(int condition);

 private:
  bool takeIf(bool anyCondition, int condition, Clock::time_point* deadline);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int condition_;
  bool held_ = false;
};

}  // namespace ha
