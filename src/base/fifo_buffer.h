#pragma once
// VLBFIFOBuffer: hands bytes from one producer thread to one consumer thread through a
// fixed buffer allocated once. The buffer is linear: writes append at the write offset,
// space freed by reads is reclaimed by compaction when a write does not fit, or when the
// reader catches up (both offsets return to 0).
//
// Blocking operations wait for the other side to move bytes or to lock a side. Neither
// side can hang the other for good:
//   - a read or examine that needs more bytes than remain once the write side is locked
//     returns nothing and consumes nothing (an examine larger than the buffer, which could
//     never be satisfied, returns nothing at once);
//   - a blocking write fails once the read side is locked, since nobody will drain it.
//
// The offsets and bytes are guarded by the object's thread lock (lockThread()): every call
// that reads or moves them takes it, so a caller holding it across several calls makes them
// one step that the other side cannot come between. Such a caller must not make a call that
// has to wait for the other side, which needs the lock to progress (locking a side still
// releases it). Waits give the lock up and sleep on a condition variable, never holding it.
// The side flags and "data available" are atomics, read and set without the lock: they
// move no byte, so a caller holding the lock still sees its own calls as one step, and
// locking a side releases a waiter even while the lock is held elsewhere.
#include <atomic>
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

 private:
  class Hold;
  uint64_t unread() const { return writeOffset_ - readOffset_; }
  // Changes are counted: a waiter notes the count, checks its condition under the thread
  // lock, and sleeps until the count moves on, so no change between check and sleep is lost.
  uint64_t changeCount();
  void announceChange();
  void waitForChangeSince(uint64_t seen);
  template <class Pred>
  void waitUntil(Hold& hold, Pred pred);
  // The rest with the thread lock held.
  void updateState();
  void defragHeld();
  bool canReadHeld(uint64_t size);
  bool canWriteHeld(uint64_t size);
  void append(const uint8_t* bytes, uint64_t size);
  void copyOut(uint64_t size, bool consuming, ha::Bytes& out);
  ha::Bytes take(uint64_t size, bool consuming);
  void consume(uint64_t size);
  // Waits until `size` bytes are readable, or no more can come; false when the read side
  // is locked or too few bytes remain after the write side was locked.
  bool waitForReadable(Hold& hold, uint64_t size);

  const std::unique_ptr<uint8_t[]> buffer_;
  const uint64_t bufferSize_;
  uint64_t readOffset_ = 0;   // thread lock
  uint64_t writeOffset_ = 0;  // thread lock
  std::atomic<bool> dataAvailable_{false};
  std::atomic<bool> readLocked_{false};
  std::atomic<bool> writeLocked_{false};
  std::mutex changeMutex_;  // taken after the thread lock, never before it
  std::condition_variable changed_;
  uint64_t changes_ = 0;  // changeMutex_
  int waiters_ = 0;       // changeMutex_
};
