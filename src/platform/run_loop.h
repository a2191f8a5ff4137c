#pragma once
// The main thread's run loop: timers, work posted from other threads, and short slices of
// running ("run the run loop for 0.01 s"). One loop per process is the main loop; other
// loops may be made for worker threads and tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace ha {

class RunLoop {
 public:
  using TimerId = uint64_t;

  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // The process's main loop, made on first use and never destroyed (threads that outlive
  // main may still post to it).
  static RunLoop& main();

  // Runs fn on the loop's thread the next time the loop runs. Safe from any thread.
  void post(std::function<void()> fn);

  // Calls fn after `seconds`, and again every `seconds` when repeats. Safe from any thread;
  // the id stays unique for the life of the loop.
  TimerId scheduleTimer(double seconds, bool repeats, std::function<void()> fn);
  // A cancelled timer never fires again; cancelling an unknown or finished timer is harmless.
  void cancelTimer(TimerId id);
  bool timerPending(TimerId id) const;

  // Calls fn once on the loop's thread when `fd` becomes readable (or reports an error or
  // hang-up). The caller keeps fd open until then; fn may close it. Safe from any thread.
  void whenReadable(int fd, std::function<void()> fn);

  // Runs handlers until stop() is called.
  void run();
  // Runs handlers for at most `seconds`, then returns (also when stopped).
  void runFor(double seconds);
  // Makes run() return; later run()/runFor() calls run again.
  void stop();

  // True on the thread that is inside run()/runFor() of this loop.
  bool isCurrentThread() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ha
