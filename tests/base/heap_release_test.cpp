// labels: unit
// Giving back the free heap: the pages inside blocks freed between blocks still in use go
// to the kernel, and the blocks in use keep their bytes.
#include "base/heap_release.h"

#include <gtest/gtest.h>

#include "support/resident_pages.h"

TEST(HeapRelease, FreedBlocksBetweenLiveOnesGiveTheirPagesBack) {
  if (ha::test::kSanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own pages";
  ha::test::FreedBetweenLive heap;
  EXPECT_GE(heap.residentFreedPages(), heap.wholePagesFreed()) << "freeing alone keeps the pages";
  ha::releaseFreeHeapPages();
  EXPECT_LT(heap.residentFreedPages(), heap.kCount);
  EXPECT_TRUE(heap.liveBytesKept());
}
