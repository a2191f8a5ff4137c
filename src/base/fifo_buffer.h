#pragma once
// VLBFIFOBuffer: hands bytes from one producer thread to one consumer thread through a
// fixed buffer allocated once. The buffer is linear: writes append at the write offset,
// space freed by reads is reclaimed by compaction when a write does not fit, or when the
// reader catches up (both offsets return to 0).
//
// Blocking operations wait on a condition variable for the other side to move bytes or to
// lock a side. Neither side can hang the other for good:
//   - a read or examine that needs more bytes than remain once the write side is locked
//     returns nothing and consumes nothing (an examine larger than the buffer, which could
//     never be satisfied, returns nothing at once);
//   - a blocking write fails once the read side is locked, since nobody will drain it.
// The offsets and flags are guarded by a private mutex (the object's thread lock is not
// used by the buffer); bytes are copied in and out without it, so that producer and
// consumer copy at the same time.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/generic_stream.h"
#include "base/vlb_object.h"

class VLBFIFOBuffer : public VLBObject, public VLBGenericStreamProtocol {
  struct Token {};

 public:
  // Null when the size is 0 or the bytes cannot be allocated.
  static std::shared_ptr<VLBFIFOBuffer> initWithBufferSize(uint64_t size);
  VLBFIFOBuffer(Token, std::unique_ptr<uint8_t[]> buffer, uint64_t size);

  uint64_t bufferSize() const { return bufferSize_; }

  // A quarter of the buffer, at most 1 MiB.
  uint64_t optimalWriteSize() const override;
  // Drops every unread byte unless either side is locked.
  void purge() override;

  // Compacts first when the bytes do not fit after the write offset.
  bool canWriteDataOfSize(uint64_t size) override;
  bool writeData(std::span<const uint8_t> data) override;
  bool writeFullData(std::span<const uint8_t> data) override;

  // Compacts when it answers false and bytes were read before.
  bool canReadDataOfSize(uint64_t size) override;
  std::optional<ha::Bytes> readData() override;
  std::optional<ha::Bytes> readDataOfSize(uint64_t size) override;
  std::optional<ha::Bytes> readFullDataOfSize(uint64_t size) override;

  bool canExamineDataOfSize(uint64_t size) override { return canReadDataOfSize(size); }
  std::optional<ha::Bytes> examineData() override;
  std::optional<ha::Bytes> examineDataOfSize(uint64_t size) override;
  std::optional<ha::Bytes> examineFullDataOfSize(uint64_t size) override;
  void ignoreDataOfSize(uint64_t size) override;

  bool isDataAvailable() const override;
  bool depleated() const override;
  bool readLocked() const override;
  void setReadLocked(bool locked) override;
  bool writeLocked() const override;
  void setWriteLocked(bool locked) override;

  void dump() override;
  std::optional<uint64_t> availableWriteDataSize() const override;
  std::optional<uint64_t> availableReadDataSize() const override;

  // Moves the unread bytes to the start of the buffer.
  void defrag();

 private:
  using Lock = std::unique_lock<std::mutex>;
  uint64_t unread() const { return writeOffset_ - readOffset_; }
  // The rest with mutex_ held.
  template <class Pred>
  void waitUntil(Lock& lock, Pred pred);
  void notifyLocked();
  void defragLocked(Lock& lock);
  bool canReadLocked(Lock& lock, uint64_t size);
  bool canWriteLocked(Lock& lock, uint64_t size);
  // Copy bytes in or out with the mutex released; the busy flags keep the region in place.
  void appendLocked(Lock& lock, const uint8_t* bytes, uint64_t size);
  void copyOutLocked(Lock& lock, uint64_t size, bool consume, ha::Bytes& out);
  ha::Bytes takeLocked(Lock& lock, uint64_t size, bool consume);
  void consumeLocked(uint64_t size);
  // Waits until `size` bytes are readable, or no more can come; false when the read side
  // is locked or too few bytes remain after the write side was locked.
  bool waitForReadable(Lock& lock, uint64_t size);

  const std::unique_ptr<uint8_t[]> buffer_;
  const uint64_t bufferSize_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // offsets, flags or busy flags changed
  int waiters_ = 0;
  uint64_t readOffset_ = 0;
  uint64_t writeOffset_ = 0;
  bool readLocked_ = false;
  bool writeLocked_ = false;
  // A copy out of [readOffset_, ...) or into [writeOffset_, ...) is under way without the
  // mutex: nothing may move those bytes or offsets until it ends.
  bool readerCopying_ = false;
  bool writerCopying_ = false;
};
