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
    result_ = kUserCanceledErr;
    lock_.unlockWithCondition(kFree);
  }
  inFlight_.reset();
}

int32_t BlockHandOff::acquire() {
  settle();
  lock_.lockWhenCondition(kFree);
  return result_;
}

void BlockHandOff::handOver(std::function<int32_t()> transfer) {
  inFlight_ = queue_->add([this, transfer = std::move(transfer)] {
    lock_.lockWhenCondition(kPending);
    result_ = transfer();
    lock_.unlockWithCondition(kFree);
  });
  lock_.unlockWithCondition(kPending);
}

int32_t BlockHandOff::finish() {
  const int32_t result = acquire();
  lock_.unlockWithCondition(kFree);
  return result;
}

}  // namespace ha::copy
