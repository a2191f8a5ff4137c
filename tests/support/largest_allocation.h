#pragma once
// Records the largest single allocation the process makes, to show what an input commits
// before it is checked. Replaces the global operator new: include it in exactly one file
// of a test executable.
#include <atomic>
#include <cstdlib>
#include <new>

// The replacement below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

static std::atomic<size_t> gLargestAllocation{0};

void* operator new(size_t n) {
  size_t seen = gLargestAllocation.load();
  while (n > seen && !gLargestAllocation.compare_exchange_weak(seen, n)) {}
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
