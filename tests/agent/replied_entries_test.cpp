// The entries of a connection's last reply are let go when its next request is served, and
// only when the one reply value is all that holds them.
#include "agent/replied_entries.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "filemanager/ops/collected_entries.h"

namespace ha {
namespace {

Value collectionOf(size_t count) {
  auto rows = std::make_shared<ops::CollectedEntries>();
  for (size_t i = 0; i < count; ++i) rows->entries.push_back(ops::CollectedEntry{.name = "item" + std::to_string(i)});
  return Value::arrayOfRows(std::move(rows));
}

TEST(RepliedEntries, AreLetGoAtTheNextRequestOnlyWhenTheReplyAloneHoldsThem) {
  struct Case {
    const char* name;
    bool copyHeldElsewhere;  // e.g. a reclaim's answer that carries the array
    size_t entriesAfter;
  };
  for (const Case& c : {Case{"the reply alone", false, 0}, Case{"a copy held elsewhere", true, 300}}) {
    SCOPED_TRACE(c.name);
    std::optional<Value> reply = collectionOf(300);
    std::optional<Value> copy;
    if (c.copyHeldElsewhere) copy = *reply;
    RepliedEntries replied;
    replied.remember(*reply);
    replied.release();
    EXPECT_EQ(reply->count(), c.entriesAfter);
    if (copy) {
      EXPECT_EQ(copy->count(), 300u);
      EXPECT_EQ(copy->arrayValue()[299].find("n")->stringValue(), "item299");
    }
  }
}

TEST(RepliedEntries, LeaveRepliesOfOtherKindsAndGoneRepliesAlone) {
  RepliedEntries replied;
  Value plain = Value::array({Value::dictionary({{"n", Value::string("a")}})});
  replied.remember(plain);
  replied.release();
  EXPECT_EQ(plain.count(), 1u);
  {
    const Value gone = collectionOf(3);
    replied.remember(gone);
  }
  replied.release();  // nothing to let go: must not touch freed entries
}

}  // namespace
}  // namespace ha
