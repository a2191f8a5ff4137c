#include "base/thread_stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace ha {

void releaseUnusedStack() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* lowest = nullptr;
  size_t size = 0;
  const bool known = ::pthread_attr_getstack(&attr, &lowest, &size) == 0;
  ::pthread_attr_destroy(&attr);
  if (!known) return;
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
