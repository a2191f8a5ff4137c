#pragma once
// What the load and the save task's operations share: an item stream buffer they work
// through, the hold of "pause", the error of the current item, and the progress counters
// a probe reads from another thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/errors.h"
#include "base/fifo_buffer.h"
#include "filemanager/ops/outcome.h"
#include "filemanager/tasks/discrete_task.h"

namespace ha::tasks {

// The stream buffer of the load and save tasks, and the largest block the load writes.
inline constexpr uint64_t kItemStreamBufferSize = 524288;
// The classic codes of the item stream: a bad stream, and a failure with no error of its own.
inline constexpr int32_t kBadStreamErr = -8902;
inline constexpr int32_t kStreamItemFailedErr = -8901;

// An OSStatus-domain error of the code an operation left; none for 0.
std::optional<Error> streamOSStatusError(const ops::LastError& leaves);

class StreamOperation : public TaskOperation {
 public:
  explicit StreamOperation(std::shared_ptr<VLBFIFOBuffer> stream) : stream_(std::move(stream)) {}

  bool paused() const { return paused_.load(); }
  void setPaused(bool p) { paused_.store(p); }
  VLBFIFOBuffer& stream() const { return *stream_; }

  uint32_t totalItemCount() const { return totalItemCount_.load(); }
  uint64_t totalFileSize() const { return totalFileSize_.load(); }
  uint32_t processedItemCount() const { return processedItemCount_.load(); }
  uint64_t processedFileSize() const { return processedFileSize_.load(); }
  uint32_t processedDisplayItemCount() const { return processedDisplayItemCount_.load(); }
  double percentComplete() const { return percentComplete_.load(); }

 protected:
  // Cancelling closes both sides of the stream, so that no side stays blocked on it.
  void whenCancelled() override;
  // Holds in 10 ms steps while paused and not cancelled.
  void holdWhilePaused() const;
  // Each item weighs as much as 100 bytes.
  void updateProgress();

  std::atomic<bool> paused_{false};
  std::atomic<uint32_t> totalItemCount_{0}, processedItemCount_{0}, processedDisplayItemCount_{0};
  std::atomic<uint64_t> totalFileSize_{0}, processedFileSize_{0};
  std::atomic<double> percentComplete_{0};
  uint32_t nestedPackageCount_ = 0;  // the work's thread only

 private:
  const std::shared_ptr<VLBFIFOBuffer> stream_;
};

}  // namespace ha::tasks
