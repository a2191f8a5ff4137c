/*
 * Builds the run loop on an asio io_context: posted functions, timer expiries and descriptor waits
 * become handlers that run on the thread inside run() or runFor(). A timer is live while its id is
 * in the timers map, which cancelTimer and the expiry handler both consult under the mutex.
 * Callbacks go through runGuarded, so an exception is logged instead of ending the loop.
 */
#include "platform/run_loop.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/console_log.h"

namespace ha {

struct RunLoop::Impl {
  asio::io_context io;
  // Keeps io.run() from returning when no handler is pending, so an idle loop waits for work until
  // it is stopped.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  mutable std::mutex timersMutex;  // guards timers and nextId
  std::map<TimerId, std::shared_ptr<asio::steady_timer>> timers;
  TimerId nextId = 1;
  std::atomic<std::thread::id> runner{};

  // Called with timersMutex held. The wait's handler owns t and fn, which keeps both alive after
  // the map entry is gone.
  void arm(TimerId id, std::shared_ptr<asio::steady_timer> t, std::chrono::nanoseconds period, bool repeats,
           std::shared_ptr<std::function<void()>> fn) {
    t->expires_after(period);
    t->async_wait([this, id, t, period, repeats, fn](const std::error_code& ec) {
      if (ec) return;  // cancelled
      {
        std::lock_guard<std::mutex> g(timersMutex);
        auto it = timers.find(id);
        // An expiry already queued when the timer is cancelled still arrives without an error, so
        // the map decides.
        if (it == timers.end() || it->second != t) return;  // cancelled meanwhile
        if (!repeats) timers.erase(it);
      }
      // Runs without the mutex, so the callback may itself schedule or cancel timers.
      runGuarded(*fn);
      if (repeats) {
        std::lock_guard<std::mutex> g(timersMutex);
        // The callback may have cancelled its own timer. The new period starts only now: a 1 s
        // timer whose callback takes 0.2 s fires about every 1.2 s.
        if (timers.count(id)) arm(id, t, period, repeats, fn);
      }
    });
  }

  static void runGuarded(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      logError("Exception raised: %s (%s) in a run-loop callback", "std::exception", e.what());
    } catch (...) {
      logError("Exception raised: unknown exception in a run-loop callback");
    }
  }
};

RunLoop::RunLoop() : impl_(std::make_unique<Impl>()) {}
RunLoop::~RunLoop() {
  impl_->guard.reset();
  impl_->io.stop();
}

RunLoop& RunLoop::main() {
  static RunLoop* loop = new RunLoop;
  return *loop;
}

void RunLoop::post(std::function<void()> fn) {
  asio::post(impl_->io, [fn = std::move(fn)] { Impl::runGuarded(fn); });
}

void RunLoop::whenReadable(int fd, std::function<void()> fn) {
  // The loop waits on a copy of the descriptor that it owns, so that neither side can close
  // the other's (a loop destroyed with the wait pending closes only its copy).
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    logError("Cannot watch descriptor %d: %s", fd, std::strerror(errno));
    return;
  }
  auto descriptor = std::make_shared<asio::posix::stream_descriptor>(impl_->io, copy);
  // The wait is started on the loop's thread. Its handler shares ownership of the descriptor, so
  // the copy stays open until fn has run.
  asio::post(impl_->io, [descriptor, fn = std::move(fn)]() mutable {
    descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                           [descriptor, fn = std::move(fn)](const std::error_code& ec) {
                             if (ec == asio::error::operation_aborted) return;
                             Impl::runGuarded(fn);
                           });
  });
}

RunLoop::TimerId RunLoop::scheduleTimer(double seconds, bool repeats, std::function<void()> fn) {
  if (!(seconds >= 0)) seconds = 0;  // NaN and negatives fire at once
  // The cap keeps the period, at most 1e18 ns, within a 64-bit count.
  if (seconds > 1e9) seconds = 1e9;
  auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  // A repeating period that rounds to 0 ns would expire again at once, without pause.
  if (repeats && period.count() == 0) period = std::chrono::milliseconds(1);
  auto t = std::make_shared<asio::steady_timer>(impl_->io);
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  // Held until the timer is armed, so a cancel from another thread cannot reach it half set up.
  std::lock_guard<std::mutex> g(impl_->timersMutex);
  TimerId id = impl_->nextId++;
  impl_->timers[id] = t;
  impl_->arm(id, t, period, repeats, shared);
  return id;
}

void RunLoop::cancelTimer(TimerId id) {
  std::shared_ptr<asio::steady_timer> t;
  {
    std::lock_guard<std::mutex> g(impl_->timersMutex);
    auto it = impl_->timers.find(id);
    if (it == impl_->timers.end()) return;
    t = it->second;
    impl_->timers.erase(it);
  }
  // The timer object is not thread-safe: cancel it on the loop's own strand of execution.
  asio::post(impl_->io, [t] { t->cancel(); });
}

bool RunLoop::timerPending(TimerId id) const {
  std::lock_guard<std::mutex> g(impl_->timersMutex);
  return impl_->timers.count(id) != 0;
}

void RunLoop::run() {
  impl_->runner = std::this_thread::get_id();
  // Clears the stopped state an earlier stop() left, without which io.run() would return at once.
  impl_->io.restart();
  impl_->io.run();
  impl_->runner = std::thread::id();
}

void RunLoop::runFor(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  impl_->runner = std::this_thread::get_id();
  impl_->io.restart();
  impl_->io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  impl_->runner = std::thread::id();
}

void RunLoop::stop() { impl_->io.stop(); }

bool RunLoop::isCurrentThread() const { return impl_->runner.load() == std::this_thread::get_id(); }

}  // namespace ha
