#pragma once
// The dispatcher of a file manager's discrete tasks: it makes, numbers, queues, probes and
// ends them. The manager makes it on first use and stops it (every task's operation
// cancelled and finished) before it lets go of anything the tasks use.
//
// Numbers run from 1 and are never given out twice, also not after their task ended; a
// begin that fails uses none. The table and the counter are guarded by the object's
// recursive thread lock, which is never held while a task is started, probed or cancelled:
// the task is taken out under the lock and used outside it.
//
// The queue is wide (ha::OperationQueue's default of 128 threads): every running or
// holding task keeps a thread of its own, so a task waiting for its client never keeps
// another from starting.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "base/operation_queue.h"
#include "base/value.h"
#include "base/vlb_object.h"
#include "filemanager/ops/outcome.h"
#include "filemanager/tasks/discrete_task.h"
#include "filemanager/tasks/discrete_task_kinds.h"

class VLFileManagerDiscreteTaskDispatcher : public VLBObject {
 public:
  using TaskNumber = int64_t;

  VLFileManagerDiscreteTaskDispatcher();
  // Stops every task first.
  ~VLFileManagerDiscreteTaskDispatcher() override;
  VLFileManagerDiscreteTaskDispatcher(const VLFileManagerDiscreteTaskDispatcher&) = delete;
  VLFileManagerDiscreteTaskDispatcher& operator=(const VLFileManagerDiscreteTaskDispatcher&) = delete;

  ha::OperationQueue& opQueue() { return asyncOperations_; }
  // Cancels every queued and running operation and waits until all have finished.
  void stopAllTasks();

  // A begin: the new task's number and code 0, or no number and the code of the failure
  // (-2085 when the kind or the request gives no task, else the error of a task that
  // would not start).
  using Begun = ha::ops::Outcome<std::optional<TaskNumber>>;
  Begun beginTask(const std::shared_ptr<VLFileManager>& fm, std::string_view kind,
                  const ha::tasks::DiscreteTaskRequest& request, const ha::Value* initialArguments);

  // A probe or end of a task that exists: the reply (none for an end) and the code of the
  // task's error afterwards (0 without one). None for a number that names no task.
  using Answer = ha::ops::Outcome<std::optional<ha::Value>>;
  std::optional<Answer> probeTask(TaskNumber number, const ha::tasks::DiscreteTaskArguments& arguments);
  // Cancels a running task, then forgets the number.
  std::optional<Answer> endTask(TaskNumber number);

  // The task under a number, while it is there.
  std::shared_ptr<VLFileManagerDiscreteTask> task(TaskNumber number);

 private:
  std::map<TaskNumber, std::shared_ptr<VLFileManagerDiscreteTask>> discreteTasks_;  // under the thread lock
  uint64_t discreteTaskCounter_ = 0;                                                 // under the thread lock
  ha::OperationQueue asyncOperations_;
};
