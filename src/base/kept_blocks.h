#pragma once
// Memory for large, short-lived lists and tables (a folder's collection holds tens of
// megabytes of entries, and writing its reply as many again of object tables). Fresh memory
// costs a page fault per 4 KiB on first touch, and on virtual machines a fault costs tens of
// microseconds: a collection of 100,000 entries spent more in faults than in reading its
// folder. Memory a list lets go of is kept for the next one, up to a bound, so that repeated
// collections write over memory already in place; the agent frees what nothing took for a
// while.
#include <chrono>
#include <cstddef>
#include <new>

namespace ha {

// Blocks of a BlockList (block_list.h).
inline constexpr size_t kKeptBlockSize = size_t(1) << 20;
// Requests from this size on are served from kept memory.
inline constexpr size_t kKeptMemoryFrom = size_t(256) << 10;
// What is kept at most: two collections of 100,000 entries and the tables of one reply.
inline constexpr size_t kMostKeptBytes = size_t(192) << 20;

// At least `n` bytes, aligned for any object: kept memory of `n` to 2 `n` bytes when there is
// some, else fresh memory. Its contents are unspecified.
void* takeKeptMemory(size_t n);
// Keeps memory takeKeptMemory gave for a later take while there is room; frees it otherwise.
void keepMemory(void* p);
// Frees the kept memory that has waited at least `keptFor` (all of it by default).
void releaseKeptMemory(std::chrono::steady_clock::duration keptFor = {});
// How many bytes are kept now.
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
