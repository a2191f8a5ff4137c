#pragma once
// The queue that runs a file manager's discrete background tasks (delete, load, save,
// aggregate). The manager makes it on first use and stops it before it lets go of anything
// the tasks use.
#include "base/operation_queue.h"
#include "base/vlb_object.h"

class VLFileManagerDiscreteTaskDispatcher : public VLBObject {
 public:
  ha::OperationQueue& queue() { return queue_; }
  // Cancels every queued and running task and waits until all have finished.
  void stopAllTasks() {
    queue_.cancelAll();
    queue_.waitAll();
  }

 private:
  ha::OperationQueue queue_;
};
