#pragma once
// Whether memory of this process is backed by pages the kernel holds for it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ha::test {

// A sanitizer's allocator keeps freed blocks in quarantine and its own pages: what glibc's
// heap gives back cannot be seen under it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerAllocator = true;
#else
inline constexpr bool kSanitizerAllocator = false;
#endif
#else
inline constexpr bool kSanitizerAllocator = false;
#endif

// The whole pages inside [start, start + size) that are resident.
inline int residentWholePages(const void* start, size_t size) {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t first = (uintptr_t(start) + page - 1) & ~(page - 1);
  const uintptr_t end = (uintptr_t(start) + size) & ~(page - 1);
  int resident = 0;
  for (uintptr_t p = first; p < end; p += page) {
    unsigned char in = 0;
    resident += ::mincore(reinterpret_cast<void*>(p), page, &in) == 0 && (in & 1);
  }
  return resident;
}

// Heap blocks freed between blocks still in use, each block's pages touched first: what
// passing work leaves among the objects a process keeps.
struct FreedBetweenLive {
  static constexpr size_t kBlock = 64 * 1024;  // below the allocator's mapping threshold
  static constexpr size_t kLive = 8 * 1024;
  static constexpr int kCount = 32;
  std::vector<char*> freed, live;

  FreedBetweenLive() {
    for (int i = 0; i < kCount; ++i) {
      freed.push_back(static_cast<char*>(std::malloc(kBlock)));
      live.push_back(static_cast<char*>(std::malloc(kLive)));  // keeps the freed one from the heap's end
      std::memset(freed.back(), 1, kBlock);
      std::memset(live.back(), 0x5C, kLive);
    }
    for (char* block : freed) std::free(block);
  }
  ~FreedBetweenLive() {
    for (char* block : live) std::free(block);
  }
  FreedBetweenLive(const FreedBetweenLive&) = delete;
  FreedBetweenLive& operator=(const FreedBetweenLive&) = delete;

  // The resident whole pages of the freed blocks: all of them once freed. The allocator
  // may write its bookkeeping into a freed block later, which brings one page back.
  int residentFreedPages() const {
    int n = 0;
    for (char* block : freed) n += residentWholePages(block, kBlock);
    return n;
  }
  static int wholePagesFreed() { return kCount * int(kBlock / size_t(::sysconf(_SC_PAGESIZE)) - 1); }
  bool liveBytesKept() const {
    for (char* block : live)
      if (block[0] != 0x5C || block[kLive - 1] != 0x5C) return false;
    return true;
  }
};

}  // namespace ha::test
