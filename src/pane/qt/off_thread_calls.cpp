/*
 * Calls are queued under a mutex and taken one by one by a single worker thread, which posts each
 * continuation to Qt's thread after its work.
 */
#include "pane/qt/off_thread_calls.h"

#include "pane/qt/qt_run_loop_bridge.h"

namespace ha {

OffThreadCalls::~OffThreadCalls() {
  abandon();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Set under the mutex, so the worker cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void OffThreadCalls::abandon() {
  continuations_.dropAll();
  std::lock_guard<std::mutex> hold(mutex_);
  queue_.clear();
}

void OffThreadCalls::run(std::function<void()> work, std::function<void()> then) {
  auto back = continuations_.guard(std::move(then));
  {
    std::lock_guard<std::mutex> hold(mutex_);
    queue_.push_back([work = std::move(work), back = std::move(back)]() mutable {
      work();
      postToQtThread(std::move(back));
    });
  }
  wake_.notify_one();
  if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
}

void OffThreadCalls::serve() {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the mutex released, so further calls can be queued during long work.
    next();
  }
}

}  // namespace ha
