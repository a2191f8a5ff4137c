#pragma once
// The hand-off between a reading thread and the one block transfer it queues at a time
// (a block write of a fork copy, a source read of a comparison). The condition lock is in
// state 1 while nothing is in flight (the result slot then holds the last transfer's
// result) and in state 2 from the moment a transfer is handed over until it has run. The
// two copy buffers alternate, so the block in flight is never the one the reader uses.
//
// The object must outlive the transfer it queued: its destructor waits for it, so that a
// return on any path never leaves a transfer using a buffer or a fork behind.
#include <cstdint>
#include <functional>
#include <memory>

#include "base/condition_lock.h"
#include "base/operation_queue.h"
#include "filemanager/copy/copy_status.h"

namespace ha::copy {

class BlockHandOff {
 public:
  static constexpr int kFree = 1;
  static constexpr int kPending = 2;

  explicit BlockHandOff(std::shared_ptr<OperationQueue> queue) : queue_(std::move(queue)) {}
  ~BlockHandOff() { (void)finish(); }  // the users took the last result before
  BlockHandOff(const BlockHandOff&) = delete;
  BlockHandOff& operator=(const BlockHandOff&) = delete;

  // Waits until nothing is in flight and holds the lock; the last transfer's status (a
  // transfer cancelled before it ran: -128, on no side).
  CopyStatus acquire();
  // Releases the held lock with nothing in flight.
  void releaseFree() { lock_.unlockWithCondition(kFree); }
  // Queues `transfer` (which returns its status) and releases the held lock in state 2;
  // the transfer runs once it takes the lock in that state and leaves it in state 1.
  void handOver(std::function<CopyStatus()> transfer);
  // Waits for the transfer in flight, if any; the last transfer's status.
  CopyStatus finish();

 private:
  // Waits until the queued transfer has ended or was cancelled without running.
  void settle();

  std::shared_ptr<OperationQueue> queue_;
  ConditionLock lock_{kFree};
  CopyStatus result_;  // under lock_
  std::shared_ptr<Operation> inFlight_;
};

}  // namespace ha::copy
