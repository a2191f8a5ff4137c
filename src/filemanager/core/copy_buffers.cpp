#include "filemanager/core/copy_buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace ha {
namespace {

// Page-aligned, so that a copy may read into the buffer with direct I/O.
uint8_t* pageAligned(size_t size) {
  void* p = nullptr;
  return ::posix_memalign(&p, size_t(::sysconf(_SC_PAGESIZE)), size) == 0 ? static_cast<uint8_t*>(p) : nullptr;
}

}  // namespace

uint8_t* CopyBuffers::allocate(int64_t size) {
  if (size <= 0 || size > kMaximumSize) return nullptr;
  Buffer buffer;
  {
    MutexLock lock(mutex_);
    auto idle = std::find_if(idle_.begin(), idle_.end(), [&](const Buffer& b) { return b.size == size_t(size); });
    if (idle != idle_.end()) {
      buffer = std::move(*idle);
      idle_.erase(idle);
      idleBytes_ -= buffer.size;
    }
  }
  // A reused buffer is handed out as the last copy left it: a copy writes and compares only
  // the bytes it has read into it, and clearing two 1 MiB buffers for every file of a tree
  // copied a file at a time took a tenth of the agent's time. A new one is made outside the
  // pool's lock. The copy reads and writes a buffer front to back: told once, when it is
  // made (a reused one keeps the advice; telling it again cost a call per copy).
  if (!buffer.bytes) {
    buffer.bytes.reset(pageAligned(size_t(size)));
    if (!buffer.bytes) return nullptr;
    buffer.size = size_t(size);
    std::fill_n(buffer.bytes.get(), buffer.size, 0);
    ::posix_madvise(buffer.bytes.get(), buffer.size, POSIX_MADV_SEQUENTIAL);
  }
  uint8_t* bytes = buffer.bytes.get();
  MutexLock lock(mutex_);
  inUse_.push_back(std::move(buffer));
  return bytes;
}

void CopyBuffers::release(const uint8_t* pointer) {
  MutexLock lock(mutex_);
  auto it = std::find_if(inUse_.begin(), inUse_.end(), [&](const Buffer& b) { return b.bytes.get() == pointer; });
  if (it == inUse_.end()) return;
  idleBytes_ += it->size;
  idle_.push_back(std::move(*it));
  inUse_.erase(it);
  while (idleBytes_ > kKeptBytes && !idle_.empty()) {
    idleBytes_ -= idle_.front().size;
    idle_.pop_front();
  }
}

size_t CopyBuffers::pooledCount() const {
  MutexLock lock(mutex_);
  return idle_.size() + inUse_.size();
}

uint8_t* CopyBuffers::resize(Buffer& buffer, uint32_t size) {
  if (size == buffer.size) return buffer.bytes.get();
  buffer.bytes.reset(size ? pageAligned(size) : nullptr);
  buffer.size = buffer.bytes ? size : 0;
  return buffer.bytes.get();
}

}  // namespace ha
