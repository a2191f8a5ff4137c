/*
 * Pause flag and progress counters are atomics shared between the work and its controlling thread,
 * while cancelling acts through the stream's locks.
 */
#include "filemanager/tasks/stream_operation.h"

#include <chrono>
#include <thread>

namespace ha::tasks {

std::optional<Error> streamOSStatusError(const ops::LastError& leaves) {
  return Error::errorWithOSStatusCode(leaves.value());
}

void StreamOperation::whenCancelled() {
  stream_->setReadLocked(true);
  stream_->setWriteLocked(true);
}

// Also returns when cancelled during a pause, so the caller must check for that itself.
void StreamOperation::holdWhilePaused() const {
  while (paused_.load() && !isCancelled())
    std::this_thread::sleep_for(std::chrono::milliseconds(VLFileManagerDiscreteTask::kPollMilliseconds));
}

void StreamOperation::updateProgress() {
  // With totals of 300 bytes and 2 items this is 500; 100 bytes and 1 item done make 200, so 40
  // percent.
  const double divisor = double(totalFileSize_.load()) + 100.0 * double(totalItemCount_.load());
  const double done = double(processedFileSize_.load()) + 100.0 * double(processedItemCount_.load());
  // Zero totals report 0 instead of dividing by zero.
  percentComplete_.store(divisor > 0 ? done / divisor * 100.0 : 0.0);
}

}  // namespace ha::tasks
