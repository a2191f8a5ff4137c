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

// Advises huge pages for the whole 2 MiB pages inside [p, p + n) and populates its whole
// pages, so that writing into it takes no page faults. Only for memory about to be written.
void prepareLargeMemory(void* p, size_t n);
// Room for `n` bytes in `bytes` (its capacity), prepared before any of it is touched.
void reserveLarge(Bytes& bytes, size_t n);

}  // namespace ha
