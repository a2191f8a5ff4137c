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
  // The page of this frame and the one below it stay (the frame, and what the call to
  // madvise itself uses); nothing below them is live: the stack grows down.
  const uintptr_t keepFrom = (uintptr_t(&here) & ~(page - 1)) - page;
  const uintptr_t low = uintptr_t(lowest);
  if (keepFrom > low) ::madvise(lowest, keepFrom - low, MADV_DONTNEED);
}

}  // namespace ha
