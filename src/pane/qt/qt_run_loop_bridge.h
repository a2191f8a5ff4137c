#pragma once
// Qt owns the main thread of the settings application and of the monitor. The platform's
// RunLoop, on which distributed notifications and clock changes are delivered, runs on a
// thread of its own beside it; its callbacks hand their GUI work to the Qt thread with
// postToQtThread, never touching widgets themselves.
#include <functional>
#include <thread>

#include "platform/run_loop.h"

namespace ha {

class QtRunLoopBridge {
 public:
  QtRunLoopBridge();   // starts the loop's thread
  ~QtRunLoopBridge();  // stops the loop and waits for its thread
  QtRunLoopBridge(const QtRunLoopBridge&) = delete;
  QtRunLoopBridge& operator=(const QtRunLoopBridge&) = delete;

  RunLoop& loop() { return loop_; }
  // Runs fn on the loop's thread and waits until it has run (never from that thread).
  void runOnLoopAndWait(std::function<void()> fn);

 private:
  RunLoop loop_;
  std::thread thread_;
};

// Runs fn on the Qt application's thread at its next turn. Safe from any thread; dropped
// when there is no application.
void postToQtThread(std::function<void()> fn);

}  // namespace ha
