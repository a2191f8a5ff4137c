/*
 * Passes one condition lock between the reader and a queued transfer; each acquire must be
 * followed by handOver or releaseFree, or the next wait never ends.
 */
#include "filemanager/copy/block_hand_off.h"

namespace ha::copy {

namespace {
constexpr int32_t kUserCanceledErr = -128;
}

void BlockHandOff::settle() {
  if (!inFlight_) return;
  inFlight_->waitUntilFinished();
  // A transfer cancelled before it ran never took the lock: it counts as cancelled.
  if (lock_.tryLockWhenCondition(kPending)) {
    result_ = CopyStatus::failed(kUserCanceledErr);
    lock_.unlockWithCondition(kFree);
  }
  inFlight_.reset();
}

CopyStatus BlockHandOff::acquire() {
  // Settling first turns a cancelled transfer's state 2 back into 1; without it the wait for state
  // 1 would never end.
  settle();
  lock_.lockWhenCondition(kFree);
  return result_;
}

void BlockHandOff::handOver(std::function<CopyStatus()> transfer) {
  inFlight_ = queue_->add([this, transfer = std::move(transfer)] {
    lock_.lockWhenCondition(kPending);
    result_ = transfer();
    lock_.unlockWithCondition(kFree);
  });
  lock_.unlockWithCondition(kPending);
}

CopyStatus BlockHandOff::finish() {
  CopyStatus result = acquire();
  lock_.unlockWithCondition(kFree);
  return result;
}

}  // namespace ha::copy
