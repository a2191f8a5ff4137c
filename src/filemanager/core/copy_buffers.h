#pragma once
// The copy buffers of a manager. Pooled buffers are reused by exact size (a copy asks for
// the same size over and over); the client chooses sizes up to the maximum, so the pool
// keeps at most kKeptBytes of idle buffers and frees the oldest beyond that. The two single
// buffers are one block each, kept while their size stays the same. Every buffer starts on
// a page boundary, so that a copy can read into it with direct I/O. Thread-safe.
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/mutex.h"

namespace ha {

class CopyBuffers {
 public:
  static constexpr int64_t kMaximumSize = 0x8000000;        // 128 MiB
  static constexpr uint64_t kKeptBytes = 256ull << 20;     // idle bytes kept for reuse

  // allocateCopyBufferOfSize:. A buffer of exactly `size` bytes: an idle one of that size,
  // as its last user left it, when there is one, else a new zero-filled one; null for a size of 0 or less, above the maximum, or when
  // no memory can be had.
  uint8_t* allocate(int64_t size);
  // deAllocateCopyBuffer:. Makes the buffer idle again; a pointer never handed out changes
  // nothing.
  void release(const uint8_t* buffer);
  // copyBufferOfSize: and altCopyBufferOfSize:. The same block while the size is unchanged;
  // size 0 frees it and gives null.
  uint8_t* single(uint32_t size) { return resize(single_, size); }
  uint8_t* alternate(uint32_t size) { return resize(alternate_, size); }

  size_t pooledCount() const;

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  struct Buffer {
    std::unique_ptr<uint8_t, Free> bytes;
    size_t size = 0;
  };
  uint8_t* resize(Buffer& buffer, uint32_t size);

  // Guards the pool; the single buffers are outside it.
  mutable Mutex mutex_;
  std::list<Buffer> idle_ GUARDED_BY(mutex_);  // oldest first
  std::vector<Buffer> inUse_ GUARDED_BY(mutex_);
  uint64_t idleBytes_ GUARDED_BY(mutex_) = 0;
  Buffer single_, alternate_;  // used by one copy at a time, as the copy engine promises
};

}  // namespace ha
