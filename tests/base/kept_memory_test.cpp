// labels: unit parser
// Large memory kept for the next taker: payload buffers, a list's blocks and a large table's
// storage are regions of one pool, each serving the next request of about its size in place,
// within one bound, until released; small memory uses the heap as ever.
#include "base/kept_memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/block_list.h"

namespace {

using ha::Bytes;
using ha::Value;

constexpr size_t kMiB = size_t(1) << 20;

struct Row {
  std::string name;
  char fill[500];
};

// A buffer with room for `n` bytes and none of its pages touched.
Bytes roomFor(size_t n) {
  Bytes b;
  b.reserve(n);
  return b;
}

TEST(KeptMemory, AListsBlocksServeTheNextList) {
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
  EXPECT_EQ(ha::keptBytes(), ha::kKeptBlockSize + ha::kKeptLargeBlockSize);  // a small block, then a large one
  {
    ha::BlockList<Row> rows;
    rows.push_back({"again", {}});
    EXPECT_EQ(&rows[0], first);
    EXPECT_EQ(ha::keptBytes(), ha::kKeptLargeBlockSize);
  }
  ha::releaseKeptMemory();
  EXPECT_EQ(ha::keptBytes(), 0u);
}

TEST(KeptMemory, ALargeDataValuesBufferServesTheNextPayloadOnceItsLastOwnerLetsGo) {
  ha::releaseKeptMemory();
  Value large = Value::data(Bytes(4 * kMiB, 0xEE));
  const uint8_t* bytes = large.dataValue().data();
  Value copy = large;
  large = Value();
  EXPECT_FALSE(ha::takeKeptBuffer(4 * kMiB));  // the copy still holds it
  copy = Value();
  auto again = ha::takeKeptBuffer(4 * kMiB - 5);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), bytes);
  EXPECT_EQ(again->size(), 4 * kMiB - 5);
  EXPECT_FALSE(ha::takeKeptBuffer(4 * kMiB));  // taken once only

  // Bytes moved out of their value leave with their taker.
  Value wrapped = Value::data(std::move(*again));
  const Bytes out = wrapped.takeData();
  wrapped = Value();
  EXPECT_FALSE(ha::takeKeptBuffer(4 * kMiB - 5));
  EXPECT_EQ(out.data(), bytes);
}

TEST(KeptMemory, RoomForAppendingIsTheKeptMemoryEmptied) {
  ha::releaseKeptMemory();
  Bytes kept(6 * kMiB, 0xEE);
  const uint8_t* bytes = kept.data();
  ha::keepBuffer(std::move(kept));
  EXPECT_FALSE(ha::takeKeptRoom(13 * kMiB));
  auto room = ha::takeKeptRoom(5 * kMiB);
  ASSERT_TRUE(room);
  EXPECT_TRUE(room->empty());
  EXPECT_GE(room->capacity(), 6 * kMiB);
  EXPECT_EQ(room->data(), bytes);
  EXPECT_FALSE(ha::takeKeptRoom(5 * kMiB));  // taken once only
}

TEST(KeptMemory, OnlyRegionsBetweenTheSmallestAndTheLargestKeptAreKept) {
  ha::releaseKeptMemory();
  ha::keepBuffer(roomFor(ha::kLargestKeptRegion + 1));
  ha::keepBuffer(roomFor(ha::kKeptMemoryFrom - 1));
  EXPECT_EQ(ha::keptBytes(), 0u);
  EXPECT_FALSE(ha::takeKeptBuffer(ha::kLargestKeptRegion + 1));
  EXPECT_FALSE(ha::takeKeptBuffer(ha::kKeptMemoryFrom - 1));
  ha::keepBuffer(roomFor(ha::kLargestKeptRegion));
  EXPECT_TRUE(ha::takeKeptBuffer(ha::kLargestKeptRegion));
}

// A request takes a region of its size to twice its size, whichever kind it is.
TEST(KeptMemory, ARegionServesARequestOfHalfToAllOfItsSize) {
  ha::releaseKeptMemory();
  ha::keepBuffer(roomFor(8 * kMiB));
  EXPECT_FALSE(ha::takeKeptBuffer(3 * kMiB));  // would pin more than twice its size
  EXPECT_FALSE(ha::takeKeptBuffer(9 * kMiB));
  auto five = ha::takeKeptBuffer(5 * kMiB);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->size(), 5 * kMiB);

  using Table = std::vector<uint64_t, ha::KeptAllocator<uint64_t>>;
  const size_t large = ha::kKeptMemoryFrom / sizeof(uint64_t) * 4;
  const uint64_t* storage = nullptr;
  {
    Table t(large, 7);
    storage = t.data();
  }
  EXPECT_EQ(ha::keptBytes(), large * sizeof(uint64_t) + ha::kRawRegionHeader);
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

// Payload buffers, list blocks and tables draw from the same regions.
TEST(KeptMemory, ARegionGivenBackByOneKindServesTheOther) {
  ha::releaseKeptMemory();
  Bytes buffer = roomFor(6 * kMiB);
  const uint8_t* region = buffer.data();
  ha::keepBuffer(std::move(buffer));
  // Large raw memory starts on a huge page within the region.
  auto* raw = static_cast<uint8_t*>(ha::takeKeptMemory(3 * kMiB));
  EXPECT_GE(raw, region + ha::kRawRegionHeader);
  EXPECT_LE(raw + 3 * kMiB, region + 6 * kMiB);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(raw) % ha::kKeptAlignmentRoom, 0u);
  EXPECT_EQ(ha::keptBytes(), 0u);  // with its taker only
  ha::keepMemory(raw);
  EXPECT_EQ(ha::keptBytes(), 6 * kMiB);
  auto payload = ha::takeKeptBuffer(3 * kMiB);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->data(), region);
  payload.reset();

  const Row* first = nullptr;
  {
    ha::BlockList<Row> rows;
    rows.push_back({"a row", {}});
    first = &rows[0];
  }
  auto block = ha::takeKeptBuffer(ha::kKeptBlockSize - 1000);
  ASSERT_TRUE(block);
  EXPECT_EQ(static_cast<const void*>(block->data() + ha::kRawRegionHeader), static_cast<const void*>(first));
}

// A payload written over a region given back as raw memory would clear its every byte
// first (a buffer grown past the size it came back with writes zeros): a region a buffer
// came back in, which needs no clearing, is taken first.
TEST(KeptMemory, APayloadTakesTheRegionItNeedNotClear) {
  ha::releaseKeptMemory();
  Bytes full(4 * kMiB);
  const uint8_t* written = full.data();
  void* raw = ha::takeKeptMemory(3 * kMiB + kMiB / 2);
  ha::keepBuffer(std::move(full));
  ha::keepMemory(raw);  // the smaller region, and the newer
  auto payload = ha::takeKeptBuffer(3 * kMiB + 4096);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->data(), written);
  ha::releaseKeptMemory();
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

// The bound counts every kind; what is given back last stays, the longest kept goes.
TEST(KeptMemory, ARegionGivenBackToAFullPoolPushesOutTheLongestKept) {
  ha::releaseKeptMemory();
  using Table = std::vector<uint8_t, ha::KeptAllocator<uint8_t>>;
  {
    Table table;
    table.reserve(100 * kMiB);
  }
  ha::keepBuffer(roomFor(40 * kMiB));
  EXPECT_EQ(ha::keptBytes(), 140 * kMiB + ha::kRawRegionHeader + ha::kKeptAlignmentRoom);
  ha::keepBuffer(roomFor(ha::kLargestKeptRegion));
  EXPECT_EQ(ha::keptBytes(), 40 * kMiB + ha::kLargestKeptRegion);
  EXPECT_FALSE(ha::takeKeptBuffer(60 * kMiB));  // only the table's would fit: it went first
  EXPECT_TRUE(ha::takeKeptBuffer(ha::kLargestKeptRegion));
  EXPECT_TRUE(ha::takeKeptBuffer(40 * kMiB));
}

TEST(KeptMemory, WhatWaitedTheWholePeriodIsFreedWhateverItsKind) {
  ha::releaseKeptMemory();
  ha::keepBuffer(roomFor(4 * kMiB));
  {
    ha::BlockList<Row> rows;
    rows.push_back({"a row", {}});
  }
  EXPECT_EQ(ha::keptBytes(), 4 * kMiB + ha::kKeptBlockSize);
  ha::releaseKeptMemory(std::chrono::hours(1));  // nothing waited that long
  EXPECT_EQ(ha::keptBytes(), 4 * kMiB + ha::kKeptBlockSize);
  EXPECT_TRUE(ha::takeKeptBuffer(4 * kMiB));
  ha::keepBuffer(roomFor(4 * kMiB));
  ha::releaseKeptMemory();
  EXPECT_EQ(ha::keptBytes(), 0u);
  EXPECT_FALSE(ha::takeKeptBuffer(4 * kMiB));
  EXPECT_FALSE(ha::takeKeptBuffer(ha::kKeptBlockSize));
}

}  // namespace
