// labels: unit
#include "monitor/status_icon_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace ha {
namespace {

using Tags = std::vector<int32_t>;

StatusIconQueue queueOf(const Tags& tags) {
  StatusIconQueue q;
  for (int32_t t : tags) q.add(t);
  return q;
}

TEST(StatusIconQueue, PartnersReplaceEachOtherInPlace) {
  StatusIconQueue q = queueOf({1});
  q.add(4);
  EXPECT_EQ(q.tags(), (Tags{1, 4}));
  // Tags 1 and 2 are partners, as are 4 and 5: {1, 4} becomes {2, 4} and then {2, 5}, each
  // newcomer taking its partner's position instead of the end.
  q.add(2);  // the agent stopped
  q.add(5);
  EXPECT_EQ(q.tags(), (Tags{2, 5}));

  q = queueOf({3, 1});
  q.add(2);
  EXPECT_EQ(q.tags(), (Tags{3, 2}));
  q.add(3);  // queued already
  q.add(7);  // unknown
  q.add(0);
  EXPECT_EQ(q.tags(), (Tags{3, 2}));
  q.add(6);
  EXPECT_EQ(q.tags(), (Tags{3, 2, 6}));

  q.remove(2);
  q.remove(9);
  q.remove(4);  // not queued
  EXPECT_EQ(q.tags(), (Tags{3, 6}));
  EXPECT_TRUE(q.contains(6));
  EXPECT_FALSE(q.contains(2));
}

TEST(StatusIconQueue, AdvanceCyclesAndWrapsWhenTheQueueShrinks) {
  StatusIconQueue q;
  // 0 means nothing to show. add() refuses it as a tag, so the answer is unambiguous.
  EXPECT_EQ(q.advance(), 0);
  q.add(1);
  EXPECT_EQ(q.advance(), 1);
  EXPECT_EQ(q.advance(), 1);
  q.add(3);
  EXPECT_EQ(q.advance(), 3);
  EXPECT_EQ(q.advance(), 1);
  // A tag added in mid-cycle goes to the end and leaves the position alone: 1 was shown last, so 3
  // comes next and then 6.
  q.add(6);
  EXPECT_EQ(q.advance(), 3);
  EXPECT_EQ(q.advance(), 6);
  q.remove(3);  // the position shown is now past the end
  EXPECT_EQ(q.advance(), 1);
  EXPECT_EQ(q.advance(), 6);
}

}  // namespace
}  // namespace ha
