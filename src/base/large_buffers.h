#pragma once
// Large byte buffers (payloads of megabytes), made ready before data is written into them.
// Fresh memory costs one page fault per 4 KiB page on first touch, and on virtual machines a
// fault costs tens of microseconds: a 64 MiB payload took over a second in faults alone, and
// a receiver that slow makes loopback TCP drop and retransmit. So a large buffer is backed
// with huge pages where allowed ("madvise", the common default) and populated in one call
// (MADV_POPULATE_WRITE) before the socket or a generator writes into it. Below 2 MiB, or on
// kernels without either advice, nothing changes.
#include <chrono>
#include <cstddef>
#include <optional>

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

// Recycled large buffers. Beyond 32 MiB glibc maps every block afresh and unmaps it when it
// is freed, and the pages of a fresh mapping are faulted in and cleared by the kernel again:
// here that cost more than sending the bytes. So a data value's buffer of between
// kLargeBufferSize and kLargestRecycledBuffer bytes is given back when its last owner lets
// go (see Value), and the next payload of about its size is written over its old bytes
// (whoever takes one writes every byte before anyone reads it: it may hold another session's
// data). At most kRecycledBuffers are kept, and the agent frees those no transfer took for a
// while. (Marking kept pages MADV_FREE instead split their huge pages and made every reuse
// slower than a fresh buffer.) The largest is the largest transfer a session advertises (its
// maximum copy buffer size, 128 MiB) with room for the request that carries it: a client
// that reads or writes in requests of that size reuses the same memory for each.
inline constexpr size_t kLargestRecycledBuffer = size_t(129) << 20;
inline constexpr size_t kRecycledBuffers = 2;
// Whether a buffer of this capacity is worth keeping.
bool isRecyclableCapacity(size_t capacity);
// Keeps `bytes` for a later payload when it is worth it and there is room; frees it otherwise.
void recycleBuffer(Bytes&& bytes);
// A kept buffer of exactly `n` bytes (old contents, not cleared) whose capacity is at most
// twice `n`; nothing when none fits.
std::optional<Bytes> takeRecycledBuffer(size_t n);
// The same buffer emptied: room for `n` bytes to be appended, nothing written.
std::optional<Bytes> takeRecycledRoom(size_t n);
// Frees the kept buffers that have waited at least `keptFor` (all of them by default): an
// idle process gives their memory back.
void releaseRecycledBuffers(std::chrono::steady_clock::duration keptFor = {});
// `n` bytes of unspecified contents: a recycled buffer when one fits, otherwise fresh memory,
// prepared and zero-filled.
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
