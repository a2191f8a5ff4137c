// labels: unit
#include "agent/session_duration_ring.h"

#include <gtest/gtest.h>

namespace ha {
namespace {

// Fills all 100 slots, then adds one more: the next slot wraps to 0, and values() follows slot
// order, so the newest entry, 101, comes first.
TEST(SessionDurationRing, TheHundredAndFirstOverwritesTheOldest) {
  SessionDurationRing ring;
  EXPECT_TRUE(ring.values().empty());
  for (int i = 1; i <= 100; ++i) ring.add(i);
  EXPECT_EQ(ring.count(), 100u);
  EXPECT_EQ(ring.nextSlot(), 0u);
  ring.add(101);
  const auto v = ring.values();
  ASSERT_EQ(v.size(), 100u);
  EXPECT_EQ(v[0], 101) << "the oldest slot";
  EXPECT_EQ(v[1], 2);
  EXPECT_EQ(v[99], 100);
  EXPECT_EQ(ring.nextSlot(), 1u);
}

}  // namespace
}  // namespace ha
