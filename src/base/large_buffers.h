#pragma once
// Large byte buffers (payloads of megabytes), made ready before data is written into them.
// Fresh memory costs one page fault per 4 KiB page on first touch, and on virtual machines a
// fault costs tens of microseconds: a 64 MiB payload took over a second in faults alone, and
// a receiver that slow makes loopback TCP drop and retransmit. So a large buffer is backed
// with huge pages where allowed ("madvise", the common default) and populated in one call
// (MADV_POPULATE_WRITE) before the socket or a generator writes into it. Below 2 MiB, or on
// kernels without either advice, nothing changes.
#include <cstddef>

#include "base/value.h"

namespace ha {

// Buffers from this size on are worth the advice.
inline constexpr size_t kLargeBufferSize = size_t(2) << 20;

// Advises huge pages for the whole 2 MiB pages inside [p, p + n).
void adviseHugePages(void* p, size_t n);
// The same, and populates its whole pages, so that writing into it takes no page faults.
// Only for memory about to be written.
void prepareLargeMemory(void* p, size_t n);
// Room for `n` bytes in `bytes` (its capacity) with huge pages advised; nothing touched.
void reserveLarge(Bytes& bytes, size_t n);
// Appends [p, p + n) to `bytes`, preparing the capacity it lands in first (reserve first:
// this does not grow the capacity in steps).
void appendLarge(Bytes& bytes, const uint8_t* p, size_t n);

// `n` bytes of unspecified contents: kept memory when a region fits (kept_memory.h),
// otherwise fresh memory, prepared and zero-filled.
Bytes largeBufferOfSize(size_t n);

// Memory of a mapping of its own, given back to the system the moment it is destroyed (freed
// heap memory may stay with the process). Prepared on creation for memory about to be written
// whole; left untouched (Touch::OnUse) for memory of which little may ever be used: only the
// pages written to then count, and no neighbouring heap block keeps its other pages in use.
class MappedBuffer {
 public:
  enum class Touch { Prepared, OnUse };
  MappedBuffer() = default;
  // Empty (data() null) when the system refuses the memory.
  explicit MappedBuffer(size_t size, Touch touch = Touch::Prepared);
  MappedBuffer(MappedBuffer&& other) noexcept;
  MappedBuffer& operator=(MappedBuffer&& other) noexcept;
  ~MappedBuffer();
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Gives the pages back to the system; the memory stays mapped and reads as zeros.
  void releasePages();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace ha
