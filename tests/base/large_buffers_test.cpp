// labels: unit
#include "base/large_buffers.h"

#include <gtest/gtest.h>

#include <chrono>

using ha::Bytes;
using ha::Value;

namespace {

// Checks that the memory of a large byte buffer is kept when its last owner goes and is handed to
// a later payload of about the same size. Buffers enter the store through recycleBuffer or when
// the last copy of a data Value lets go. They leave through takeRecycledBuffer, sized to the
// request, or through takeRecycledRoom, emptied. The store is reached through free functions and
// not an object, so each test empties it first with releaseRecycledBuffers.
constexpr size_t kMiB = size_t(1) << 20;

// A buffer with room for `n` bytes and none of its pages touched.
Bytes roomFor(size_t n) {
  Bytes b;
  b.reserve(n);
  return b;
}

}  // namespace

TEST(RecycledBuffers, ALargeDataValuesBufferServesTheNextPayloadOnceItsLastOwnerLetsGo) {
  ha::releaseRecycledBuffers();
  Value large = Value::data(Bytes(4 * kMiB, 0xEE));
  // The address stands for the allocation: seeing it again later shows that the same memory came
  // back.
  const uint8_t* bytes = large.dataValue().data();
  Value copy = large;
  large = Value();
  EXPECT_FALSE(ha::takeRecycledBuffer(4 * kMiB));  // the copy still holds it
  copy = Value();
  auto again = ha::takeRecycledBuffer(4 * kMiB - 5);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), bytes);
  EXPECT_EQ(again->size(), 4 * kMiB - 5);
  EXPECT_FALSE(ha::takeRecycledBuffer(4 * kMiB));  // taken once only

  // Bytes moved out of their value leave with their taker.
  Value wrapped = Value::data(std::move(*again));
  const Bytes out = wrapped.takeData();
  wrapped = Value();
  EXPECT_FALSE(ha::takeRecycledBuffer(4 * kMiB - 5));
  EXPECT_EQ(out.data(), bytes);
}

TEST(RecycledBuffers, OnlyLargeBuffersAreKeptAtMostTwoAndEachForAPayloadOfAboutItsSize) {
  ha::releaseRecycledBuffers();
  ha::recycleBuffer(roomFor(ha::kLargestRecycledBuffer + 1));
  ha::recycleBuffer(roomFor(ha::kLargeBufferSize - 1));
  EXPECT_FALSE(ha::takeRecycledBuffer(ha::kLargestRecycledBuffer + 1));
  EXPECT_FALSE(ha::takeRecycledBuffer(ha::kLargeBufferSize - 1));

  ha::recycleBuffer(roomFor(8 * kMiB));
  EXPECT_FALSE(ha::takeRecycledBuffer(3 * kMiB));  // would pin more than twice its size
  EXPECT_FALSE(ha::takeRecycledBuffer(9 * kMiB));
  // Twice 5 MiB covers the 8 MiB buffer, so this request gets what the two refused ones left in
  // place.
  auto five = ha::takeRecycledBuffer(5 * kMiB);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->size(), 5 * kMiB);

  // The 8 MiB buffer now belongs to five, so the store is empty and the limit of two applies to
  // these three alone.
  for (int i = 0; i < 3; ++i) ha::recycleBuffer(roomFor(4 * kMiB));
  EXPECT_TRUE(ha::takeRecycledBuffer(4 * kMiB));
  EXPECT_TRUE(ha::takeRecycledBuffer(4 * kMiB));
  EXPECT_FALSE(ha::takeRecycledBuffer(4 * kMiB));
}

TEST(RecycledBuffers, RoomForAppendingIsTheKeptMemoryEmptied) {
  ha::releaseRecycledBuffers();
  Bytes kept(6 * kMiB, 0xEE);
  const uint8_t* bytes = kept.data();
  ha::recycleBuffer(std::move(kept));
  EXPECT_FALSE(ha::takeRecycledRoom(13 * kMiB));
  auto room = ha::takeRecycledRoom(5 * kMiB);
  ASSERT_TRUE(room);
  EXPECT_TRUE(room->empty());
  EXPECT_GE(room->capacity(), 6 * kMiB);
  EXPECT_EQ(room->data(), bytes);
  EXPECT_FALSE(ha::takeRecycledRoom(5 * kMiB));  // taken once only
}

TEST(RecycledBuffers, KeptBuffersAreFreedOnceTheyHaveWaitedTheirTime) {
  ha::releaseRecycledBuffers();
  ha::recycleBuffer(roomFor(4 * kMiB));
  ha::releaseRecycledBuffers(std::chrono::hours(1));
  EXPECT_TRUE(ha::takeRecycledBuffer(4 * kMiB));  // not waited that long
  ha::recycleBuffer(roomFor(4 * kMiB));
  ha::releaseRecycledBuffers();
  EXPECT_FALSE(ha::takeRecycledBuffer(4 * kMiB));
}
