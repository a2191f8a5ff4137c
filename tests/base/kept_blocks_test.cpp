// labels: unit
// Memory of large lists and tables kept for the next: a list's blocks and a large table's
// storage serve the next one in place, within the bound, until released; small tables use the
// heap as ever.
#include "base/kept_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/block_list.h"

namespace {

struct Row {
  std::string name;
  char fill[500];
};

TEST(KeptMemory, AListsBlocksServeTheNextListUntilReleased) {
  ha::releaseKeptMemory();
  const Row* first = nullptr;
  {
    ha::BlockList<Row> rows;
    for (int i = 0; i < 3000; ++i) rows.push_back({"a name longer than a short string " + std::to_string(i), {}});
    ASSERT_EQ(rows.size(), 3000u);
    EXPECT_EQ(rows[2999].name, "a name longer than a short string 2999");
    first = &rows[0];
    EXPECT_EQ(&rows[1] - first, 1);  // appending moved nothing
  }
  EXPECT_EQ(ha::keptBytes(), 2 * ha::kKeptBlockSize);
  {
    ha::BlockList<Row> rows;
    rows.push_back({"again", {}});
    EXPECT_TRUE(&rows[0] == first || ha::keptBytes() == ha::kKeptBlockSize);
    EXPECT_EQ(ha::keptBytes(), ha::kKeptBlockSize);
  }
  ha::releaseKeptMemory(std::chrono::hours(1));  // nothing waited that long
  EXPECT_EQ(ha::keptBytes(), 2 * ha::kKeptBlockSize);
  ha::releaseKeptMemory();
  EXPECT_EQ(ha::keptBytes(), 0u);
}

TEST(KeptMemory, ALargeTablesStorageServesTheNextOfUpToTwiceItsSize) {
  ha::releaseKeptMemory();
  using Table = std::vector<uint64_t, ha::KeptAllocator<uint64_t>>;
  const size_t large = ha::kKeptMemoryFrom / sizeof(uint64_t) * 4;
  const uint64_t* storage = nullptr;
  {
    Table t(large, 7);
    storage = t.data();
  }
  EXPECT_EQ(ha::keptBytes(), large * sizeof(uint64_t));
  {
    Table tooSmall(large / 4);  // would waste more than half of it: fresh memory
    EXPECT_NE(tooSmall.data(), storage);
    Table same(large * 3 / 4);
    EXPECT_EQ(same.data(), storage);
  }
  {
    Table small(8);  // below the threshold: the heap's, never kept
    (void)small;
  }
  ha::releaseKeptMemory();
  EXPECT_EQ(ha::keptBytes(), 0u);
}

TEST(KeptMemory, WhatWouldPassTheBoundIsFreed) {
  ha::releaseKeptMemory();
  std::vector<void*> taken;
  for (size_t kept = 0; kept <= ha::kMostKeptBytes; kept += 16 * ha::kKeptBlockSize)
    taken.push_back(ha::takeKeptMemory(16 * ha::kKeptBlockSize));
  for (void* p : taken) ha::keepMemory(p);
  EXPECT_LE(ha::keptBytes(), ha::kMostKeptBytes);
  EXPECT_GT(ha::keptBytes(), ha::kMostKeptBytes - 16 * ha::kKeptBlockSize);
  ha::releaseKeptMemory();
}

}  // namespace
