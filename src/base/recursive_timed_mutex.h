#pragma once
// A recursive mutex with timed attempts, measured on the steady clock.
//
// std::recursive_timed_mutex would do, but libstdc++ implements its timed attempt with
// pthread_mutex_clocklock, which ThreadSanitizer (GCC 12) does not see: the concurrency
// suites would report every timed acquisition as a race. This one is a plain mutex and a
// condition variable, which every tool understands. Meets TimedLockable, so std::unique_lock
// and std::lock_guard work with it.
//
// A thread that already holds it takes and releases the nested levels without the inner
// mutex: connection I/O nests three or four levels on every request.
#include <atomic>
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
    if (reenter()) return true;
    return tryLockUntil(std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(d));
  }
  // Releases one level; a thread that does not hold the mutex changes nothing.
  void unlock();

 private:
  bool tryLockUntil(std::chrono::steady_clock::time_point deadline);
  // One more level when this thread holds the mutex already.
  bool reenter();

  std::mutex m_;
  std::condition_variable released_;
  // Set and cleared under m_, together with depth_ leaving and reaching 0. Only the holder
  // stores its own id, so a thread that reads its own id holds the mutex, and may then move
  // depth_ between non-zero values without m_.
  std::atomic<std::thread::id> owner_{};  // default id when free
  std::atomic<unsigned> depth_{0};
  unsigned waiters_ = 0;  // guarded by m_: threads waiting in lock or a timed attempt
};

}  // namespace ha
