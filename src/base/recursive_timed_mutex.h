#pragma once
// A recursive mutex with timed attempts, measured on the steady clock.
//
// std::recursive_timed_mutex would do, but libstdc++ implements its timed attempt with
// pthread_mutex_clocklock, which ThreadSanitizer (GCC 12) does not see: the concurrency
// suites would report every timed acquisition as a race. This one is a plain mutex and a
// condition variable, which every tool understands. Meets TimedLockable, so std::unique_lock
// and std::lock_guard work with it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ha {

class RecursiveTimedMutex {
 public:
  void lock();
  bool try_lock();
  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
    return tryLockUntil(std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(d));
  }
  // Releases one level; a thread that does not hold the mutex changes nothing.
  void unlock();

 private:
  bool tryLockUntil(std::chrono::steady_clock::time_point deadline);

  std::mutex m_;
  std::condition_variable released_;
  std::thread::id owner_;  // guarded by m_; default id when free
  unsigned depth_ = 0;     // guarded by m_
  unsigned waiters_ = 0;   // guarded by m_: threads waiting in lock or a timed attempt
};

}  // namespace ha
