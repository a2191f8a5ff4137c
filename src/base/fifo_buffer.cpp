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

// ---- the thread lock and waiting -----------------------------------------------------------

// The object's thread lock for one call, given up while the call waits. The lock is not
// part of the buffer's value, so const calls take it too.
class VLBFIFOBuffer::Hold {
 public:
  explicit Hold(const VLBFIFOBuffer& f) : f_(const_cast<VLBFIFOBuffer&>(f)) { f_.lockThread(); }
  ~Hold() {
    if (held_) f_.unlockThread();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void unlock() {
    f_.unlockThread();
    held_ = false;
  }
  void lock() {
    f_.lockThread();
    held_ = true;
  }

 private:
  VLBFIFOBuffer& f_;
  bool held_ = true;
};

uint64_t VLBFIFOBuffer::changeCount() {
  std::lock_guard g(changeMutex_);
  return changes_;
}

// Wakes waiters only when there are any: the streaming case mostly has none.
void VLBFIFOBuffer::announceChange() {
  std::lock_guard g(changeMutex_);
  ++changes_;
  if (waiters_ > 0) changed_.notify_all();
}

void VLBFIFOBuffer::waitForChangeSince(uint64_t seen) {
  std::unique_lock g(changeMutex_);
  ++waiters_;
  changed_.wait(g, [&] { return changes_ != seen; });
  --waiters_;
}

template <class Pred>
void VLBFIFOBuffer::waitUntil(Hold& hold, Pred pred) {
  for (;;) {
    const uint64_t seen = changeCount();  // before the check: a later change moves it on
    if (pred()) return;
    hold.unlock();
    waitForChangeSince(seen);
    hold.lock();
  }
}

// ---- helpers, thread lock held -------------------------------------------------------------

void VLBFIFOBuffer::updateState() {
  dataAvailable_ = readOffset_ != writeOffset_;
  announceChange();
}

void VLBFIFOBuffer::defragHeld() {
  if (readOffset_ == writeOffset_) {
    readOffset_ = writeOffset_ = 0;
  } else if (readOffset_ != 0) {
    std::memmove(buffer_.get(), buffer_.get() + readOffset_, unread());
    writeOffset_ -= readOffset_;
    readOffset_ = 0;
  }
  updateState();
}

bool VLBFIFOBuffer::canReadHeld(uint64_t size) {
  if (readLocked_) return false;
  if (unread() >= size) return true;
  if (readOffset_ != 0) defragHeld();
  return false;
}

bool VLBFIFOBuffer::canWriteHeld(uint64_t size) {
  if (writeLocked_) return false;
  if (bufferSize_ - writeOffset_ >= size) return true;
  if (readOffset_ == 0) return false;
  defragHeld();
  return bufferSize_ - writeOffset_ >= size;
}

void VLBFIFOBuffer::append(const uint8_t* bytes, uint64_t size) {
  std::memcpy(buffer_.get() + writeOffset_, bytes, size);
  writeOffset_ += size;
  updateState();
}

void VLBFIFOBuffer::copyOut(uint64_t size, bool consuming, Bytes& out) {
  const uint8_t* source = buffer_.get() + readOffset_;
  out.insert(out.end(), source, source + size);
  if (consuming) consume(size);
}

Bytes VLBFIFOBuffer::take(uint64_t size, bool consuming) {
  Bytes out;
  out.reserve(size);
  copyOut(size, consuming, out);
  return out;
}

void VLBFIFOBuffer::consume(uint64_t size) {
  readOffset_ += size;
  if (readOffset_ == writeOffset_) readOffset_ = writeOffset_ = 0;  // the reader caught up
  updateState();
}

bool VLBFIFOBuffer::waitForReadable(Hold& hold, uint64_t size) {
  waitUntil(hold, [&] { return readLocked_ || writeLocked_ || unread() >= size; });
  return !readLocked_ && unread() >= size;
}

// ---- writing ------------------------------------------------------------------------------

bool VLBFIFOBuffer::canWriteDataOfSize(uint64_t size) {
  Hold h(*this);
  return canWriteHeld(size);
}

bool VLBFIFOBuffer::writeData(std::span<const uint8_t> data) {
  if (data.empty()) return false;
  Hold h(*this);
  size_t written = 0;
  for (;;) {
    if (writeLocked_ || readLocked_) return false;
    if (writeOffset_ == bufferSize_ && readOffset_ != 0) defragHeld();
    if (writeOffset_ < bufferSize_) {
      uint64_t n = std::min<uint64_t>(data.size() - written, bufferSize_ - writeOffset_);
      append(data.data() + written, n);
      written += n;
      if (written == data.size()) return true;
      continue;
    }
    // Full: wait for the reader to make room, or for a side to be locked.
    waitUntil(h, [&] { return writeLocked_ || readLocked_ || readOffset_ != 0 || writeOffset_ < bufferSize_; });
  }
}

bool VLBFIFOBuffer::writeFullData(std::span<const uint8_t> data) {
  Hold h(*this);
  if (!canWriteHeld(data.size())) return false;
  if (!data.empty()) append(data.data(), data.size());
  return true;
}

std::optional<uint64_t> VLBFIFOBuffer::availableWriteDataSize() const {
  Hold h(*this);
  return writeLocked_ ? 0 : bufferSize_ - writeOffset_;
}

// ---- reading ------------------------------------------------------------------------------

bool VLBFIFOBuffer::canReadDataOfSize(uint64_t size) {
  Hold h(*this);
  return canReadHeld(size);
}

std::optional<Bytes> VLBFIFOBuffer::readData() {
  Hold h(*this);
  if (!waitForReadable(h, 1)) return std::nullopt;
  return take(unread(), true);
}

std::optional<Bytes> VLBFIFOBuffer::readDataOfSize(uint64_t size) {
  Bytes out;
  if (size == 0) return out;
  Hold h(*this);
  // Up to a buffer's worth is taken in one piece once it is all there, so that a read that
  // cannot complete consumes nothing. Larger reads cannot wait for that and take the bytes
  // as they come.
  const bool whole = size <= bufferSize_;
  // A larger read grows as its bytes come: the size is what the writer announced, and
  // nothing is set aside for bytes that may never arrive.
  out.reserve(whole ? size : bufferSize_);
  while (out.size() < size) {
    uint64_t missing = size - out.size();
    if (!waitForReadable(h, whole ? missing : 1)) return std::nullopt;
    if (writeLocked_ && unread() < missing) return std::nullopt;  // it can never complete
    copyOut(std::min(missing, unread()), true, out);
  }
  return out;
}

std::optional<Bytes> VLBFIFOBuffer::readFullDataOfSize(uint64_t size) {
  Hold h(*this);
  if (!canReadHeld(size)) return std::nullopt;
  return take(size, true);
}

std::optional<Bytes> VLBFIFOBuffer::examineData() {
  Hold h(*this);
  if (!waitForReadable(h, 1)) return std::nullopt;
  return take(unread(), false);
}

std::optional<Bytes> VLBFIFOBuffer::examineDataOfSize(uint64_t size) {
  if (size > bufferSize_) return std::nullopt;  // could never be all there at once
  Hold h(*this);
  if (!waitForReadable(h, size)) return std::nullopt;
  return take(size, false);
}

std::optional<Bytes> VLBFIFOBuffer::examineFullDataOfSize(uint64_t size) {
  Hold h(*this);
  if (!canReadHeld(size)) return std::nullopt;
  return take(size, false);
}

void VLBFIFOBuffer::ignoreDataOfSize(uint64_t size) {
  Hold h(*this);
  if (readLocked_) return;
  consume(std::min(size, unread()));
}

std::optional<uint64_t> VLBFIFOBuffer::availableReadDataSize() const {
  Hold h(*this);
  return readLocked_ ? 0 : unread();
}

// ---- state --------------------------------------------------------------------------------

void VLBFIFOBuffer::purge() {
  Hold h(*this);
  if (readLocked_ || writeLocked_) return;
  readOffset_ = writeOffset_ = 0;
  updateState();
}

bool VLBFIFOBuffer::isDataAvailable() const { return dataAvailable_; }

bool VLBFIFOBuffer::depleated() const { return writeLocked_ && !dataAvailable_; }

bool VLBFIFOBuffer::readLocked() const { return readLocked_; }

bool VLBFIFOBuffer::writeLocked() const { return writeLocked_; }

void VLBFIFOBuffer::setReadLocked(bool locked) {
  readLocked_ = locked;
  announceChange();
}

void VLBFIFOBuffer::setWriteLocked(bool locked) {
  writeLocked_ = locked;
  announceChange();
}

void VLBFIFOBuffer::dump() {
  uint64_t readOffset, writeOffset;
  {
    Hold h(*this);
    readOffset = readOffset_;
    writeOffset = writeOffset_;
  }
  const bool readLocked = readLocked_, writeLocked = writeLocked_;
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
