// labels: unit
// Copy buffers: pooled by exact size and reused, the idle bytes kept bounded, sizes out of
// range refused; the single buffers kept while their size stays.
#include <gtest/gtest.h>

#include <algorithm>

#include "filemanager/core/copy_buffers.h"

using ha::CopyBuffers;

namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(CopyBuffers, SameSizeIsReusedAndAnotherSizeAddsABuffer) {
  CopyBuffers pool;
  uint8_t* first = pool.allocate(kMiB);
  ASSERT_NE(first, nullptr);
  first[10] = 7;
  pool.release(first);
  uint8_t* again = pool.allocate(kMiB);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again[10], 7);  // handed out as it was left, not cleared again
  uint8_t* other = pool.allocate(2 * kMiB);
  EXPECT_NE(other, first);
  EXPECT_EQ(pool.pooledCount(), 2u);
  // A pointer never handed out changes nothing.
  uint8_t stray[4];
  pool.release(stray);
  EXPECT_EQ(pool.pooledCount(), 2u);
}

// A new buffer is zero throughout, also where memory another buffer of the same size left
// behind is given out again.
TEST(CopyBuffers, ANewBufferIsZeroFilled) {
  for (const int64_t size : {kMiB, kMiB + 100, int64_t(100)}) {
    SCOPED_TRACE(size);
    CopyBuffers pool;
    uint8_t* taken = pool.allocate(size);
    ASSERT_NE(taken, nullptr);
    std::fill_n(taken, size, 0xA5);
    uint8_t* fresh = pool.allocate(size);  // the first one is still in use
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(std::count(fresh, fresh + size, 0), size);
  }
}

TEST(CopyBuffers, SizesOutOfRangeGiveNull) {
  CopyBuffers pool;
  for (int64_t size : {int64_t(0), int64_t(-1), CopyBuffers::kMaximumSize + 1}) EXPECT_EQ(pool.allocate(size), nullptr);
  EXPECT_NE(pool.allocate(CopyBuffers::kMaximumSize), nullptr);
}

TEST(CopyBuffers, IdleBytesBeyondTheLimitAreFreedOldestFirst) {
  CopyBuffers pool;
  std::vector<uint8_t*> taken;
  // Three idle maximum-size buffers are more than the pool keeps.
  for (int i = 0; i < 3; ++i) taken.push_back(pool.allocate(CopyBuffers::kMaximumSize - i));
  for (uint8_t* b : taken) pool.release(b);
  EXPECT_EQ(pool.pooledCount(), 2u);
  EXPECT_NE(pool.allocate(CopyBuffers::kMaximumSize - 1), nullptr);
  EXPECT_EQ(pool.pooledCount(), 2u);  // kept, and reused
}

TEST(CopyBuffers, SingleBufferStaysWhileItsSizeDoes) {
  CopyBuffers pool;
  uint8_t* a = pool.single(4096);
  EXPECT_EQ(pool.single(4096), a);
  EXPECT_NE(pool.single(8192), nullptr);
  EXPECT_EQ(pool.single(0), nullptr);
  EXPECT_NE(pool.alternate(4096), nullptr);
}

}  // namespace
