#include "base/fifo_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/console_log.h"

using ha::Bytes;

namespace {
constexpr uint64_t kLargeBuffer = 0x3FFFFF;
constexpr uint64_t kLargestOptimalWrite = 1048576;
const char* yesNo(bool b) { return b ? "YES" : "NO"; }
}  // namespace

std::shared_ptr<VLBFIFOBuffer> VLBFIFOBuffer::initWithBufferSize(uint64_t size) {
  if (size == 0 || size > SIZE_MAX) return nullptr;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (!buffer) return nullptr;
  return std::make_shared<VLBFIFOBuffer>(Token{}, std::move(buffer), size);
}

VLBFIFOBuffer::VLBFIFOBuffer(Token, std::unique_ptr<uint8_t[]> buffer, uint64_t size)
    : buffer_(std::move(buffer)), bufferSize_(size) {}

uint64_t VLBFIFOBuffer::optimalWriteSize() const {
  return bufferSize_ > kLargeBuffer ? kLargestOptimalWrite : bufferSize_ / 4;
}

// ---- helpers, mutex_ held ----------------------------------------------------------------

template <class Pred>
void VLBFIFOBuffer::waitUntil(Lock& lock, Pred pred) {
  if (pred()) return;
  ++waiters_;
  changed_.wait(lock, pred);
  --waiters_;
}

// Wakes waiters only when there are any: the streaming case mostly has none.
void VLBFIFOBuffer::notifyLocked() {
  if (waiters_ > 0) changed_.notify_all();
}

void VLBFIFOBuffer::defragLocked(Lock& lock) {
  waitUntil(lock, [&] { return !readerCopying_ && !writerCopying_; });
  if (readOffset_ == writeOffset_) {
    readOffset_ = writeOffset_ = 0;
  } else if (readOffset_ != 0) {
    std::memmove(buffer_.get(), buffer_.get() + readOffset_, unread());
    writeOffset_ -= readOffset_;
    readOffset_ = 0;
  }
  notifyLocked();
}

bool VLBFIFOBuffer::canReadLocked(Lock& lock, uint64_t size) {
  if (readLocked_) return false;
  if (unread() >= size) return true;
  if (readOffset_ != 0) defragLocked(lock);
  return false;
}

bool VLBFIFOBuffer::canWriteLocked(Lock& lock, uint64_t size) {
  if (writeLocked_) return false;
  if (bufferSize_ - writeOffset_ >= size) return true;
  if (readOffset_ == 0) return false;
  defragLocked(lock);
  return !writeLocked_ && bufferSize_ - writeOffset_ >= size;
}

void VLBFIFOBuffer::appendLocked(Lock& lock, const uint8_t* bytes, uint64_t size) {
  uint8_t* destination = buffer_.get() + writeOffset_;
  writerCopying_ = true;
  lock.unlock();
  std::memcpy(destination, bytes, size);
  lock.lock();
  writerCopying_ = false;
  writeOffset_ += size;
  notifyLocked();
}

void VLBFIFOBuffer::copyOutLocked(Lock& lock, uint64_t size, bool consume, Bytes& out) {
  const uint8_t* source = buffer_.get() + readOffset_;
  readerCopying_ = true;
  lock.unlock();
  out.insert(out.end(), source, source + size);
  lock.lock();
  readerCopying_ = false;
  if (consume) consumeLocked(size);
  notifyLocked();
}

Bytes VLBFIFOBuffer::takeLocked(Lock& lock, uint64_t size, bool consume) {
  Bytes out;
  out.reserve(size);
  copyOutLocked(lock, size, consume, out);
  return out;
}

void VLBFIFOBuffer::consumeLocked(uint64_t size) {
  readOffset_ += size;
  // Back to the start once the reader caught up, unless a write is filling bytes after
  // the write offset right now.
  if (readOffset_ == writeOffset_ && !writerCopying_) readOffset_ = writeOffset_ = 0;
}

bool VLBFIFOBuffer::waitForReadable(Lock& lock, uint64_t size) {
  waitUntil(lock, [&] { return !readerCopying_ && (readLocked_ || writeLocked_ || unread() >= size); });
  return !readLocked_ && unread() >= size;
}

// ---- writing ------------------------------------------------------------------------------

bool VLBFIFOBuffer::canWriteDataOfSize(uint64_t size) {
  Lock g(mutex_);
  return canWriteLocked(g, size);
}

bool VLBFIFOBuffer::writeData(std::span<const uint8_t> data) {
  if (data.empty()) return false;
  Lock g(mutex_);
  size_t written = 0;
  for (;;) {
    waitUntil(g, [&] { return !writerCopying_; });
    if (writeLocked_ || readLocked_) return false;
    if (writeOffset_ == bufferSize_ && readOffset_ != 0) {
      defragLocked(g);
      continue;
    }
    if (writeOffset_ < bufferSize_) {
      uint64_t n = std::min<uint64_t>(data.size() - written, bufferSize_ - writeOffset_);
      appendLocked(g, data.data() + written, n);
      written += n;
      if (written == data.size()) return true;
      continue;
    }
    // Full: wait for the reader to make room, or for a side to be locked.
    waitUntil(g, [&] { return writeLocked_ || readLocked_ || readOffset_ != 0 || writeOffset_ < bufferSize_; });
  }
}

bool VLBFIFOBuffer::writeFullData(std::span<const uint8_t> data) {
  Lock g(mutex_);
  waitUntil(g, [&] { return !writerCopying_; });
  if (!canWriteLocked(g, data.size())) return false;
  if (!data.empty()) appendLocked(g, data.data(), data.size());
  return true;
}

std::optional<uint64_t> VLBFIFOBuffer::availableWriteDataSize() const {
  Lock g(mutex_);
  return writeLocked_ ? 0 : bufferSize_ - writeOffset_;
}

// ---- reading ------------------------------------------------------------------------------

bool VLBFIFOBuffer::canReadDataOfSize(uint64_t size) {
  Lock g(mutex_);
  return canReadLocked(g, size);
}

std::optional<Bytes> VLBFIFOBuffer::readData() {
  Lock g(mutex_);
  if (!waitForReadable(g, 1)) return std::nullopt;
  return takeLocked(g, unread(), true);
}

std::optional<Bytes> VLBFIFOBuffer::readDataOfSize(uint64_t size) {
  Bytes out;
  if (size == 0) return out;
  Lock g(mutex_);
  // Up to a buffer's worth is taken in one piece once it is all there, so that a read that
  // cannot complete consumes nothing. Larger reads cannot wait for that and take the bytes
  // as they come.
  const bool whole = size <= bufferSize_;
  out.reserve(size);
  while (out.size() < size) {
    uint64_t missing = size - out.size();
    if (!waitForReadable(g, whole ? missing : 1)) return std::nullopt;
    if (writeLocked_ && unread() < missing) return std::nullopt;  // it can never complete
    copyOutLocked(g, std::min(missing, unread()), true, out);
  }
  return out;
}

std::optional<Bytes> VLBFIFOBuffer::readFullDataOfSize(uint64_t size) {
  Lock g(mutex_);
  waitUntil(g, [&] { return !readerCopying_; });
  if (!canReadLocked(g, size)) return std::nullopt;
  return takeLocked(g, size, true);
}

std::optional<Bytes> VLBFIFOBuffer::examineData() {
  Lock g(mutex_);
  if (!waitForReadable(g, 1)) return std::nullopt;
  return takeLocked(g, unread(), false);
}

std::optional<Bytes> VLBFIFOBuffer::examineDataOfSize(uint64_t size) {
  if (size > bufferSize_) return std::nullopt;  // could never be all there at once
  Lock g(mutex_);
  if (!waitForReadable(g, size)) return std::nullopt;
  return takeLocked(g, size, false);
}

std::optional<Bytes> VLBFIFOBuffer::examineFullDataOfSize(uint64_t size) {
  Lock g(mutex_);
  waitUntil(g, [&] { return !readerCopying_; });
  if (!canReadLocked(g, size)) return std::nullopt;
  return takeLocked(g, size, false);
}

void VLBFIFOBuffer::ignoreDataOfSize(uint64_t size) {
  Lock g(mutex_);
  waitUntil(g, [&] { return !readerCopying_; });
  if (readLocked_) return;
  consumeLocked(std::min(size, unread()));
  notifyLocked();
}

std::optional<uint64_t> VLBFIFOBuffer::availableReadDataSize() const {
  Lock g(mutex_);
  return readLocked_ ? 0 : unread();
}

// ---- state --------------------------------------------------------------------------------

void VLBFIFOBuffer::purge() {
  Lock g(mutex_);
  waitUntil(g, [&] { return !readerCopying_ && !writerCopying_; });
  if (readLocked_ || writeLocked_) return;
  readOffset_ = writeOffset_ = 0;
  notifyLocked();
}

void VLBFIFOBuffer::defrag() {
  Lock g(mutex_);
  defragLocked(g);
}

bool VLBFIFOBuffer::isDataAvailable() const {
  Lock g(mutex_);
  return unread() != 0;
}

bool VLBFIFOBuffer::depleated() const {
  Lock g(mutex_);
  return writeLocked_ && unread() == 0;
}

bool VLBFIFOBuffer::readLocked() const {
  Lock g(mutex_);
  return readLocked_;
}

bool VLBFIFOBuffer::writeLocked() const {
  Lock g(mutex_);
  return writeLocked_;
}

void VLBFIFOBuffer::setReadLocked(bool locked) {
  Lock g(mutex_);
  readLocked_ = locked;
  notifyLocked();
}

void VLBFIFOBuffer::setWriteLocked(bool locked) {
  Lock g(mutex_);
  writeLocked_ = locked;
  notifyLocked();
}

void VLBFIFOBuffer::dump() {
  uint64_t readOffset, writeOffset;
  bool readLocked, writeLocked;
  {
    Lock g(mutex_);
    readOffset = readOffset_;
    writeOffset = writeOffset_;
    readLocked = readLocked_;
    writeLocked = writeLocked_;
  }
  // Offsets and flags only: the bytes may be the content of a user's file.
  ha::logf("Stream dump for: <VLBFIFOBuffer: %s>", identifier().c_str());
  ha::logMessage(std::string(39, '-'));
  ha::logf("Buffer size : %llu", (unsigned long long)bufferSize_);
  ha::logf("Read offset : %llu", (unsigned long long)readOffset);
  ha::logf("Write offset: %llu", (unsigned long long)writeOffset);
  ha::logf("Data available: %s", yesNo(readOffset != writeOffset));
  ha::logf("Read locked   : %s", yesNo(readLocked));
  ha::logf("Write locked  : %s", yesNo(writeLocked));
  ha::logf("Depleated     : %s", yesNo(writeLocked && readOffset == writeOffset));
}
