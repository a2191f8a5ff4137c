#include "base/thread_stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace ha {
namespace {

// The lowest address of the calling thread's stack; null when it cannot be told.
void* lowestOfStack() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return nullptr;
  void* lowest = nullptr;
  size_t size = 0;
  const bool known = ::pthread_attr_getstack(&attr, &lowest, &size) == 0;
  ::pthread_attr_destroy(&attr);
  return known ? lowest : nullptr;
}

}  // namespace

size_t stackRoomLeft() {
  // A thread's stack stays where it is: it is looked up once.
  thread_local const uintptr_t low = uintptr_t(lowestOfStack());
  volatile char here = 0;
  const uintptr_t at = uintptr_t(&here);
  return low != 0 && at > low ? size_t(at - low) : SIZE_MAX;
}

void releaseUnusedStack() {
  void* lowest = lowestOfStack();
  if (!lowest) return;
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  volatile char here = 0;
  // Nothing below this frame is live (the stack grows down) but what the call to madvise
  // itself pushes, a few words: the pages from the one that holds this frame's lowest bytes
  // less that margin stay. Keeping a whole page more than that cost an idle session a
  // third of its resident stack, as its waiting frames end in the page above.
  constexpr uintptr_t kCallMargin = 1024;
  const uintptr_t keepFrom = (uintptr_t(&here) - kCallMargin) & ~(page - 1);
  const uintptr_t low = uintptr_t(lowest);
  if (keepFrom > low) ::madvise(lowest, keepFrom - low, MADV_DONTNEED);
}

}  // namespace ha
