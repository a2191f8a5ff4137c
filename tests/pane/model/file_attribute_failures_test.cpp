// labels: unit
// A file attribute record's reads and writes over an in-memory store report each failure
// by its code: a comment that cannot be read is no empty comment, a write that fails leaves
// the record as it was, and an apply names the part the target refused.
#include <gtest/gtest.h>

#include "../../filemanager/memory_store.h"
#include "base/errors.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/ops/comments_tags.h"
#include "filemanager/ops/extended_attributes.h"
#include "pane/model/file_attribute_apply.h"
#include "pane/model/file_attribute_read.h"

using namespace ha;
using namespace ha::fileattr;

namespace {

struct RecordFailures : ::testing::Test {
  std::shared_ptr<test::MemoryStore> store = std::make_shared<test::MemoryStore>();
  std::shared_ptr<VLFileManager> fm = VLFileManager::create(store);
  FileAttributeInfo record;
  RecordFailures() { record.setFileFullPath("/f"); }
  void putComment(const std::string& path, const std::string& text) {
    store->attributes[path].push_back({ops::kFinderCommentAttribute, Bytes(text.begin(), text.end())});
  }
};

TEST_F(RecordFailures, ACommentThatCannotBeReadIsAFailureNotAnEmptyComment) {
  // The item cannot be reached yet: the read fails, and says so.
  auto failed = readFinderComment(*fm, record);
  EXPECT_FALSE(failed.value);
  EXPECT_NE(failed.leaves.value(), 0);
  auto digest = finderCommentDigest(*fm, record);
  EXPECT_NE(digest.leaves.value(), 0);
  EXPECT_FALSE(record.hasEmptyFinderComment());

  store->add("/f", macfs::ItemKind::File);
  putComment("/f", "note");
  EXPECT_EQ(readFinderComment(*fm, record).value, "note");
  EXPECT_EQ(finderCommentDigest(*fm, record).value, (Bytes{'n', 'o', 't', 'e'}));

  // An item without a comment: "" and no failure.
  store->attributes["/f"].clear();
  auto none = readFinderComment(*fm, record);
  EXPECT_EQ(none.value, "");
  EXPECT_EQ(none.leaves.value(), 0);
}

TEST_F(RecordFailures, AWriteThatFailsLeavesTheRecordAsItWas) {
  store->add("/f", macfs::ItemKind::File);
  putComment("/f", "kept");
  store->attributeWriteFailures["/f"] = {kDarwinEIO};
  auto refused = setFinderComment(*fm, record, "");
  EXPECT_FALSE(refused.value);
  EXPECT_EQ(refused.leaves.value(), kDarwinEIO);
  EXPECT_FALSE(record.hasEmptyFinderComment());
  EXPECT_EQ(readFinderComment(*fm, record).value, "kept");

  EXPECT_TRUE(setFinderComment(*fm, record, "").value);  // the store takes this one
  EXPECT_TRUE(record.hasEmptyFinderComment());
  EXPECT_TRUE(store->attributes["/f"].empty());
}

// The target refuses its extended attributes: the rest of the record is applied as before,
// and the apply answers with the refusal, naming the part.
TEST_F(RecordFailures, AnApplyReportsThePartTheTargetRefused) {
  store->add("/src", macfs::ItemKind::File);
  store->add("/dst", macfs::ItemKind::File);
  store->attributes["/src"] = {{"user.colour", Bytes{'b', 'l', 'u', 'e'}}};
  auto source = readFileAttributes(*fm, "/src", 7);
  ASSERT_TRUE(source.value) << source.leaves.value();
  source.value->catalog.permissions.mode = 0100640;
  store->attributeWriteFailures["/dst"] = std::deque<int>(8, kDarwinEIO);

  auto applied = applyFileAttributes(*fm, *source.value, "/dst");
  EXPECT_EQ(applied.leaves.value(), kDarwinEIO);
  EXPECT_EQ(applied.value, (std::vector<PartFailure>{{AppliedPart::ExtendedAttributes, kDarwinEIO}}));
  auto target = readFileAttributes(*fm, "/dst");
  ASSERT_TRUE(target.value);
  EXPECT_EQ(target.value->catalog.permissions.mode & 07777, 0640);
  EXPECT_TRUE(store->attributes["/dst"].empty());

  // Taken the next time: nothing fails.
  store->attributeWriteFailures.clear();
  auto again = applyFileAttributes(*fm, *source.value, "/dst");
  EXPECT_EQ(again.leaves.value(), 0);
  EXPECT_TRUE(again.value.empty());
  EXPECT_FALSE(store->attributes["/dst"].empty());
}

}  // namespace
