#pragma once
// Large memory kept for reuse: the buffers of payloads and replies (megabytes each), the
// blocks of a folder's collection and the tables of its reply (tens of megabytes). Fresh
// memory costs a page fault per 4 KiB on first touch (tens of microseconds on virtual
// machines), and beyond 32 MiB glibc maps every block afresh and unmaps it when freed, so
// that the next one is faulted in and cleared by the kernel again: here that cost more than
// sending the bytes or reading the folder. So large memory let go of is kept, as regions of
// one pool, and the next request of about a region's size is written over its old bytes.
//
// One rule for every region, whoever gave it back:
//  - a region of kKeptMemoryFrom to kLargestKeptRegion bytes is kept; any other is freed;
//  - a request for n bytes takes the smallest kept region of n to 2n bytes (a larger one
//    would pin more than twice what is used), or none;
//  - at most kMostKeptBytes are kept: a region given back when the pool is full pushes out
//    the regions kept longest until it fits (the newest are the likeliest to serve again);
//  - the agent frees what nobody took for a refresh period (releaseKeptMemory); until then a
//    kept region stays as it is (marking its pages MADV_FREE split their huge pages and made
//    every reuse slower than fresh memory).
// A region's old contents may be another session's data: whoever takes one writes every byte
// before anyone reads it.
//
// Threads: any thread may take and give back. One mutex guards the pool's list; it is held
// only to pick or place a region, never while a region is allocated, freed or written (one
// pushed out or released is freed after the lock is let go). A region is either in the list
// or with the one taker that holds it, never both: taking removes it under the lock, and only
// its holder gives it back. The pool is never destroyed, so that memory given back by a
// static's destructor at exit still finds it and what it keeps stays reachable for a leak
// checker.
#include <chrono>
#include <cstddef>
#include <new>
#include <optional>

#include "base/value.h"

namespace ha {

// Regions from this size on are kept.
inline constexpr size_t kKeptMemoryFrom = size_t(256) << 10;
// The largest kept: the largest transfer a session advertises (its maximum copy buffer size,
// 128 MiB) with room for the request that carries it, so that a client reading or writing in
// requests of that size reuses the same memory for each.
inline constexpr size_t kLargestKeptRegion = size_t(129) << 20;
// What is kept at most: such a transfer's buffer and a collection of 100,000 entries, or two
// collections and the tables of one reply.
inline constexpr size_t kMostKeptBytes = size_t(192) << 20;

// A region handed out as raw memory carries the buffer that owns it in its first bytes.
inline constexpr size_t kRawRegionHeader =
    (sizeof(Bytes) + __STDCPP_DEFAULT_NEW_ALIGNMENT__ - 1) / __STDCPP_DEFAULT_NEW_ALIGNMENT__ *
    __STDCPP_DEFAULT_NEW_ALIGNMENT__;
// Raw memory of this size on starts on a huge page (2 MiB), so that all of it can lie in huge
// pages: its region has this much more room.
inline constexpr size_t kKeptAlignmentRoom = size_t(2) << 20;
// The regions of a BlockList's blocks (block_list.h), and the room each gives its elements:
// a small first block, then large ones in huge pages (a 4 KiB page fault cost more than
// filling the page).
inline constexpr size_t kKeptBlockSize = size_t(1) << 20;
inline constexpr size_t kKeptBlockRoom = kKeptBlockSize - kRawRegionHeader;
inline constexpr size_t kKeptLargeBlockSize = size_t(8) << 20;
inline constexpr size_t kKeptLargeBlockRoom = kKeptLargeBlockSize - kRawRegionHeader - kKeptAlignmentRoom;

// Buffers. Whether a buffer of this capacity is kept when given back.
bool isKeptCapacity(size_t capacity);
// Keeps the buffer's memory when its capacity is kept and frees it otherwise.
void keepBuffer(Bytes&& bytes);
// A kept region as a buffer of exactly `n` bytes (old contents: shrinking writes nothing,
// growing clears only the new tail); nothing when none fits.
std::optional<Bytes> takeKeptBuffer(size_t n);
// The same emptied: room for `n` bytes to be appended, nothing written.
std::optional<Bytes> takeKeptRoom(size_t n);

// Raw memory. At least `n` bytes aligned for any object: a kept region when one fits, else
// fresh memory, with huge pages advised (large_buffers.h); from kKeptAlignmentRoom bytes on
// it starts on a huge page. Its contents are unspecified.
void* takeKeptMemory(size_t n);
// Gives back memory takeKeptMemory handed out (kept or freed as above).
void keepMemory(void* p);

// Frees the regions kept for at least `keptFor` (all of them by default): an idle process
// gives their memory back.
void releaseKeptMemory(std::chrono::steady_clock::duration keptFor = {});
// The bytes of the regions kept now.
size_t keptBytes();

// An allocator for containers that may grow large: from kKeptMemoryFrom bytes on, their
// storage is kept memory.
template <class T>
struct KeptAllocator {
  using value_type = T;
  KeptAllocator() = default;
  template <class U>
  KeptAllocator(const KeptAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    return static_cast<T*>(bytes >= kKeptMemoryFrom ? takeKeptMemory(bytes) : ::operator new(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) >= kKeptMemoryFrom)
      keepMemory(p);
    else
      ::operator delete(p);
  }
  template <class U>
  friend bool operator==(const KeptAllocator&, const KeptAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace ha
