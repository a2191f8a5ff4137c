#include "base/large_buffers.h"

#include <sys/mman.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace ha {

namespace {

// The whole `unit`-aligned units inside [p, p + n), or nothing.
bool alignedInterior(void* p, size_t n, uintptr_t unit, uintptr_t& begin, uintptr_t& end) {
  begin = (reinterpret_cast<uintptr_t>(p) + unit - 1) & ~(unit - 1);
  end = (reinterpret_cast<uintptr_t>(p) + n) & ~(unit - 1);
  return end > begin;
}

}  // namespace

void prepareLargeMemory(void* p, size_t n) {
  if (n < kLargeBufferSize) return;
  uintptr_t begin = 0, end = 0;
  // Advice only: a kernel that refuses either leaves the memory as it was.
  if (alignedInterior(p, n, uintptr_t(2) << 20, begin, end))
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  if (alignedInterior(p, n, uintptr_t(4096), begin, end))
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void reserveLarge(Bytes& bytes, size_t n) {
  if (bytes.capacity() >= n) return;
  bytes.reserve(n);
  prepareLargeMemory(bytes.data(), bytes.capacity());
}

}  // namespace ha
