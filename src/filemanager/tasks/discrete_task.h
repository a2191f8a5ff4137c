#pragma once
// A discrete task: a long piece of file work that a client begins with one command, drives
// with probes and finishes with an end command. The work runs as an operation on the
// dispatcher's queue (a TaskOperation); the task carries the status the client sees and
// the error it ends with.
//
// A task refers to its file manager without owning it: the manager owns the dispatcher,
// which owns the task, and a task owning the manager back would keep a closed session's
// manager and its tasks alive. Work that finds the manager gone stops as if cancelled.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/operation_queue.h"
#include "base/value.h"
#include "base/vlb_object.h"
#include "filemanager/tasks/discrete_task_arguments.h"

class VLFileManager;

namespace ha::tasks {

// The work of a task, run once on a queue thread. It polls isCancelled() and stops soon
// after it is set; everything a probe reads of it is safe to read from other threads.
class TaskOperation {
 public:
  virtual ~TaskOperation() = default;
  virtual void main() = 0;
  // The error the work ended with (while it runs: the error of its current item).
  std::optional<Error> lastError() const;
  bool isCancelled() const { return cancelled_.load(); }
  void cancel() {
    cancelled_.store(true);
    whenCancelled();
  }

 protected:
  // Runs on the cancelling thread at every cancel(): work that may be blocked on something
  // only this can release (a stream buffer) releases it here.
  virtual void whenCancelled() {}
  void recordError(std::optional<Error> error);
  // Records the error unless one is recorded.
  void recordErrorUnlessOne(std::optional<Error> error);
  bool hasError() const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex errorMutex_;  // a leaf
  std::optional<Error> lastError_;
};

}  // namespace ha::tasks

class VLFileManagerDiscreteTask : public VLBObject {
 public:
  // The status values, as the client sees them in "stat".
  static constexpr int32_t kCreated = 0;
  static constexpr int32_t kRunning = 1;    // the operation was handed to the queue
  static constexpr int32_t kFinished = 10;  // also when the work ended with an error
  static constexpr int32_t kFailed = -10;   // failed or cancelled
  // How often cancel() and waitForCompletion() look at the operation.
  static constexpr int kPollMilliseconds = 10;

  VLFileManagerDiscreteTask(std::weak_ptr<VLFileManager> fileManager,
                            std::shared_ptr<ha::tasks::TaskOperation> operation);
  ~VLFileManagerDiscreteTask() override;
  VLFileManagerDiscreteTask(const VLFileManagerDiscreteTask&) = delete;
  VLFileManagerDiscreteTask& operator=(const VLFileManagerDiscreteTask&) = delete;

  // The arguments of the begin command; the base reads none.
  virtual void setInitialArguments(const ha::tasks::DiscreteTaskArguments& /*arguments*/) {}
  // Hands the operation to `queue` and changes the status to running; false unless the
  // task was just created.
  virtual bool startOnQueue(ha::OperationQueue& queue);
  // A running task only: cancels the operation every 10 ms until it has finished, then
  // fails the task with the user-cancelled error (Cocoa 3072).
  virtual void cancel();
  // A running task only: waits in 10 ms steps for the operation, then settles the task
  // with the operation's error (-10) or without one (10).
  virtual void waitForCompletion();
  // The task's progress reply to a probe, or none; `arguments` are the probe's (none: {}).
  virtual std::optional<ha::Value> probeWithArguments(const ha::tasks::DiscreteTaskArguments& arguments) = 0;

  int32_t status() const;
  // Changes the status and tells the status observers, only when it differs. A task that
  // finished or failed keeps that status.
  void changeStatus(int32_t status);
  // Stores the status without telling anyone.
  void setStatus(int32_t status);
  // Observers of "status" changes: called with the old and the new value, after the change.
  void addStatusObserver(std::function<void(int32_t before, int32_t after)> observer);

  std::optional<ha::Error> lastError() const;
  void setLastError(std::optional<ha::Error> error);
  // The manager, while it exists.
  std::shared_ptr<VLFileManager> fileManager() const { return fileManager_.lock(); }

 protected:
  ha::tasks::TaskOperation& operation() const { return *operation_; }
  // Whether the queue has run the operation to its end (or dropped it, cancelled).
  bool operationFinished() const;
  // Takes the operation's error as the task's, unless the task already has one.
  void adoptOperationError();

 private:
  const std::weak_ptr<VLFileManager> fileManager_;
  const std::shared_ptr<ha::tasks::TaskOperation> operation_;

  mutable std::mutex mutex_;  // a leaf: guards what follows, never held while calling out
  int32_t status_ = kCreated;
  std::optional<ha::Error> lastError_;
  std::shared_ptr<ha::Operation> queued_;
  std::vector<std::function<void(int32_t, int32_t)>> statusObservers_;
};
