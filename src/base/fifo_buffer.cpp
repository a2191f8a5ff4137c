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

void VLBFIFOBuffer::defragLocked() {
  if (readOffset_ == writeOffset_) {
    readOffset_ = writeOffset_ = 0;
    return;
  }
  if (readOffset_ == 0) return;
  std::memmove(buffer_.get(), buffer_.get() + readOffset_, unread());
  writeOffset_ -= readOffset_;
  readOffset_ = 0;
}

bool VLBFIFOBuffer::canReadLocked(uint64_t size) {
  if (readLocked_) return false;
  if (unread() >= size) return true;
  if (readOffset_ != 0) defragLocked();
  return false;
}

bool VLBFIFOBuffer::canWriteLocked(uint64_t size) {
  if (writeLocked_) return false;
  if (bufferSize_ - writeOffset_ >= size) return true;
  if (readOffset_ == 0) return false;
  defragLocked();
  return bufferSize_ - writeOffset_ >= size;
}

void VLBFIFOBuffer::appendLocked(const uint8_t* bytes, uint64_t size) {
  std::memcpy(buffer_.get() + writeOffset_, bytes, size);
  writeOffset_ += size;
}

void VLBFIFOBuffer::consumeLocked(uint64_t size) {
  readOffset_ += size;
  if (readOffset_ == writeOffset_) readOffset_ = writeOffset_ = 0;
}

Bytes VLBFIFOBuffer::copyOut(uint64_t size, bool consume) {
  const uint8_t* start = buffer_.get() + readOffset_;
  Bytes out(start, start + size);
  if (consume) consumeLocked(size);
  return out;
}

bool VLBFIFOBuffer::waitForReadable(Lock& lock, uint64_t size) {
  changed_.wait(lock, [&] { return readLocked_ || writeLocked_ || unread() >= size; });
  return !readLocked_ && unread() >= size;
}

// ---- writing ------------------------------------------------------------------------------

bool VLBFIFOBuffer::canWriteDataOfSize(uint64_t size) {
  Lock g(mutex_);
  return canWriteLocked(size);
}

bool VLBFIFOBuffer::writeData(std::span<const uint8_t> data) {
  if (data.empty()) return false;
  Lock g(mutex_);
  size_t written = 0;
  for (;;) {
    if (writeLocked_ || readLocked_) return false;
    if (writeOffset_ == bufferSize_ && readOffset_ != 0) defragLocked();
    if (writeOffset_ < bufferSize_) {
      uint64_t n = std::min<uint64_t>(data.size() - written, bufferSize_ - writeOffset_);
      appendLocked(data.data() + written, n);
      written += n;
      changed_.notify_all();
      if (written == data.size()) return true;
      continue;
    }
    changed_.wait(g);  // full: wait for the reader or a lock
  }
}

bool VLBFIFOBuffer::writeFullData(std::span<const uint8_t> data) {
  Lock g(mutex_);
  if (!canWriteLocked(data.size())) return false;
  appendLocked(data.data(), data.size());
  changed_.notify_all();
  return true;
}

std::optional<uint64_t> VLBFIFOBuffer::availableWriteDataSize() const {
  Lock g(mutex_);
  return writeLocked_ ? 0 : bufferSize_ - writeOffset_;
}

// ---- reading ------------------------------------------------------------------------------

bool VLBFIFOBuffer::canReadDataOfSize(uint64_t size) {
  Lock g(mutex_);
  return canReadLocked(size);
}

std::optional<Bytes> VLBFIFOBuffer::readData() {
  Lock g(mutex_);
  if (!waitForReadable(g, 1)) return std::nullopt;
  Bytes out = copyOut(unread(), true);
  changed_.notify_all();
  return out;
}

std::optional<Bytes> VLBFIFOBuffer::readDataOfSize(uint64_t size) {
  Bytes out;
  if (size == 0) return out;
  Lock g(mutex_);
  // Up to a buffer's worth is taken in one piece once it is all there, so that a read that
  // cannot complete consumes nothing. Larger reads cannot wait for that and take the bytes
  // as they come.
  const bool whole = size <= bufferSize_;
  if (!whole) out.reserve(size);
  while (out.size() < size) {
    uint64_t missing = size - out.size();
    if (!waitForReadable(g, whole ? missing : 1)) return std::nullopt;
    if (writeLocked_ && unread() < missing) return std::nullopt;  // it can never complete
    uint64_t n = std::min(missing, unread());
    const uint8_t* start = buffer_.get() + readOffset_;
    out.insert(out.end(), start, start + n);
    consumeLocked(n);
    changed_.notify_all();
  }
  return out;
}

std::optional<Bytes> VLBFIFOBuffer::readFullDataOfSize(uint64_t size) {
  Lock g(mutex_);
  if (!canReadLocked(size)) return std::nullopt;
  Bytes out = copyOut(size, true);
  changed_.notify_all();
  return out;
}

std::optional<Bytes> VLBFIFOBuffer::examineData() {
  Lock g(mutex_);
  if (!waitForReadable(g, 1)) return std::nullopt;
  return copyOut(unread(), false);
}

std::optional<Bytes> VLBFIFOBuffer::examineDataOfSize(uint64_t size) {
  if (size > bufferSize_) return std::nullopt;  // could never be all there at once
  Lock g(mutex_);
  if (!waitForReadable(g, size)) return std::nullopt;
  return copyOut(size, false);
}

std::optional<Bytes> VLBFIFOBuffer::examineFullDataOfSize(uint64_t size) {
  Lock g(mutex_);
  if (!canReadLocked(size)) return std::nullopt;
  return copyOut(size, false);
}

void VLBFIFOBuffer::ignoreDataOfSize(uint64_t size) {
  Lock g(mutex_);
  if (readLocked_) return;
  consumeLocked(std::min(size, unread()));
  changed_.notify_all();
}

std::optional<uint64_t> VLBFIFOBuffer::availableReadDataSize() const {
  Lock g(mutex_);
  return readLocked_ ? 0 : unread();
}

// ---- state --------------------------------------------------------------------------------

void VLBFIFOBuffer::purge() {
  Lock g(mutex_);
  if (readLocked_ || writeLocked_) return;
  readOffset_ = writeOffset_ = 0;
  changed_.notify_all();
}

void VLBFIFOBuffer::defrag() {
  Lock g(mutex_);
  defragLocked();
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
  changed_.notify_all();
}

void VLBFIFOBuffer::setWriteLocked(bool locked) {
  Lock g(mutex_);
  writeLocked_ = locked;
  changed_.notify_all();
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
