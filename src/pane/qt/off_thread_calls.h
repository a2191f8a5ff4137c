#pragma once
// Blocking work of Qt's thread (a helper tool run: a process started and waited for, maybe
// a polkit question the user has yet to answer) run on a thread of its own, its
// continuation handed back to Qt's thread. Calls run one after another, in the order given;
// a continuation runs only while this object lives and has not abandoned it.
//
// Made, used and destroyed on Qt's thread. The destructor waits for the work still running
// (a tool run ends on its own), after Qt's loop has let go of the window or menu.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "pane/core/continuations.h"

namespace ha {

class OffThreadCalls {
 public:
  OffThreadCalls() = default;
  ~OffThreadCalls();
  OffThreadCalls(const OffThreadCalls&) = delete;
  OffThreadCalls& operator=(const OffThreadCalls&) = delete;

  void run(std::function<void()> work, std::function<void()> then);
  // The work given so far and not yet begun never runs, nor does any continuation (the
  // program is ending); the work under way finishes.
  void abandon();

 private:
  void serve();

  Continuations continuations_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopping_ = false;                     // guarded by mutex_
  std::thread thread_;                        // started with the first call
};

}  // namespace ha
