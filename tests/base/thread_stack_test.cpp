// labels: unit
// Giving back the stack a thread no longer uses: the pages a deep call touched go, the
// frames that are still live keep their bytes, and nothing is kept below them beyond the
// margin the release call needs. The room left below a frame, in a thread of a known stack.
#include "base/thread_stack.h"

#include <alloca.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <thread>

namespace {

const uintptr_t kPage = uintptr_t(::sysconf(_SC_PAGESIZE));

// Touches about `bytes` of stack below the caller and returns something of it.
__attribute__((noinline)) int touchDeep(size_t bytes) {
  volatile char block[4096];
  std::memset(const_cast<char*>(block), 1, sizeof block);
  return bytes > sizeof block ? touchDeep(bytes - sizeof block) + block[7] : block[9];
}

bool resident(uintptr_t pageStart) {
  unsigned char in = 0;
  return ::mincore(reinterpret_cast<void*>(pageStart), kPage, &in) == 0 && (in & 1);
}

struct Seen {
  bool deepPagesGone = true;
  bool pageBelowGone = false;
  bool frameKept = false;
  int offsetInPage = 0;
};

// With this frame's bytes in the top quarter of their page: the release keeps that page
// and gives back the one below it and every one under that.
__attribute__((noinline)) void releaseFromPageTop(Seen& seen, int depth) {
  char frame[256];
  std::memset(frame, 0x5C, sizeof frame);
  const uintptr_t at = uintptr_t(frame);
  if ((at & (kPage - 1)) < kPage * 3 / 4 && depth < 64) {
    // Lower the frame by a little and try again.
    volatile char* step = static_cast<char*>(alloca(96));
    step[0] = 0;
    releaseFromPageTop(seen, depth + 1);
    return;
  }
  seen.offsetInPage = int(at & (kPage - 1));
  const uintptr_t page = at & ~(kPage - 1);
  // The first call of mincore() goes through the dynamic linker, whose frames reach pages
  // below this one: it is made before the release, not after it.
  (void)resident(page);
  ha::releaseUnusedStack();
  seen.pageBelowGone = !resident(page - kPage);
  for (uintptr_t p = page - 2 * kPage; p > page - 48 * kPage; p -= kPage)
    if (resident(p)) seen.deepPagesGone = false;
  seen.frameKept = frame[0] == 0x5C && frame[255] == 0x5C;
}

TEST(ThreadStack, ReleaseGivesBackWhatADeepCallTouchedAndKeepsTheLiveFrames) {
  Seen seen;
  int touched = 0;
  std::thread([&] {
    touched = touchDeep(160 * 1024);
    releaseFromPageTop(seen, 0);
  }).join();
  EXPECT_EQ(touched, 1 + 1 * 39);
  ASSERT_GE(seen.offsetInPage, int(kPage * 3 / 4)) << "the frame could not be placed";
  EXPECT_TRUE(seen.frameKept);
  EXPECT_TRUE(seen.deepPagesGone);
  EXPECT_TRUE(seen.pageBelowGone) << "a page below the live frames was kept";
}

// The room a call `depth` frames of 4 KiB down sees.
__attribute__((noinline)) size_t roomBelow(int depth) {
  volatile char block[4096];
  block[0] = 0;
  return depth == 0 ? ha::stackRoomLeft() : roomBelow(depth - 1) + block[0];
}

TEST(ThreadStack, TheRoomLeftIsWhatTheThreadsStackHasBelowTheFrame) {
  constexpr size_t kStack = 1 << 20;
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, kStack), 0);
  size_t rooms[2] = {};
  pthread_t thread;
  ASSERT_EQ(::pthread_create(
                &thread, &attr,
                [](void* out) -> void* {
                  auto* r = static_cast<size_t*>(out);
                  r[0] = roomBelow(0);
                  r[1] = roomBelow(64);
                  return nullptr;
                },
                rooms),
            0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
  EXPECT_LE(rooms[0], kStack);
  EXPECT_GT(rooms[0], kStack - 64 * 1024) << "a frame near the top of the stack";
  EXPECT_LE(rooms[1], rooms[0] - 64 * 4096) << "64 frames of 4 KiB further down";
  EXPECT_GT(rooms[1], rooms[0] - 64 * 4096 - 64 * 1024);
}

}  // namespace
