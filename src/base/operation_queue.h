#pragma once
// A queue of operations run on threads it grows on demand, up to its width. The width is
// large by default because queued work often blocks on other queued work (a producer
// waiting for its consumer): a narrow queue would deadlock where the work expects to run
// side by side. Idle threads end after a short while.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace ha {

class Operation {
 public:
  using Body = std::function<void()>;

  Operation(Body body, Body cancelHook);
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Marks the operation cancelled and runs its cancel hook once, on the calling thread.
  // An operation cancelled before it started never runs its body; a running one sees
  // isCancelled() and decides itself when to stop.
  void cancel();
  bool isCancelled() const { return cancelled_.load(); }
  bool isFinished() const { return finished_.load(); }
  void waitUntilFinished();

 private:
  friend class OperationQueue;
  void run();
  void markFinished();

  Body body_;
  Body cancelHook_;
  std::mutex mutex_;  // guards cancelHook_ and the finished wait
  std::condition_variable finishedChanged_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finished_{false};
};

class OperationQueue {
 public:
  static constexpr size_t kDefaultWidth = 128;

  explicit OperationQueue(size_t width = kDefaultWidth);
  // Waits for every operation, then ends the threads. On one of the queue's own threads
  // (the last owner let go inside an operation) it waits for the other operations only and
  // leaves the threads to end by themselves.
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  std::shared_ptr<Operation> add(Operation::Body body, Operation::Body cancelHook = {});
  // Cancels every queued and running operation (see Operation::cancel).
  void cancelAll();
  // Returns when no operation is queued or running; called from an operation of this queue,
  // it does not wait for that operation itself.
  void waitAll();

  size_t width() const;
  // At least 1. A smaller width takes effect as running operations end.
  // Queued and running operations.
  size_t operationCount() const;
  size_t threadCount() const;
  bool isQueueThread() const;

 private:
  struct State;
  static void workerLoop(std::shared_ptr<State> state);
  void reapExitedThreads();

  std::shared_ptr<State> state_;
};

}  // namespace ha
