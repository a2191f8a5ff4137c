// labels: unit
// A file attribute record's Finder comment over an in-memory store: a read that fails is
// not remembered as "no comment", and a write that fails does not claim the new comment.
#include <gtest/gtest.h>

#include "../../filemanager/memory_store.h"
#include "base/errors.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/ops/comments_tags.h"
#include "pane/model/file_attribute_info.h"

using namespace ha;

namespace {

struct CommentRecord : ::testing::Test {
  std::shared_ptr<test::MemoryStore> store = std::make_shared<test::MemoryStore>();
  std::shared_ptr<VLFileManager> fm = VLFileManager::create(store);
  FileAttributeInfo record;
  CommentRecord() {
    record.setSynthesizer(fm);
    record.setFileFullPath("/f");
  }
  void putComment(const std::string& text) {
    store->attributes["/f"] = {{ops::kFinderCommentAttribute, Bytes(text.begin(), text.end())}};
  }
};

TEST_F(CommentRecord, AReadThatFailsIsAskedAgainNotTakenForNoComment) {
  // The item cannot be reached yet: the read fails.
  EXPECT_EQ(record.finderComment(), "");
  EXPECT_FALSE(record.hasEmptyFinderComment());

  store->add("/f", macfs::ItemKind::File);
  putComment("note");
  EXPECT_EQ(record.finderComment(), "note");
  EXPECT_EQ(record.finderCommentDigestValue(), (Bytes{'n', 'o', 't', 'e'}));
}

TEST_F(CommentRecord, AnItemWithoutACommentIsRememberedAsHavingNone) {
  store->add("/f", macfs::ItemKind::File);
  EXPECT_EQ(record.finderComment(), "");
  EXPECT_TRUE(record.hasEmptyFinderComment());
}

TEST_F(CommentRecord, AWriteThatFailsLeavesTheCommentToBeReadAgain) {
  store->add("/f", macfs::ItemKind::File);
  putComment("kept");
  store->attributeWriteFailures["/f"] = {kDarwinEIO};
  record.setFinderComment("");
  EXPECT_FALSE(record.hasEmptyFinderComment());
  EXPECT_EQ(record.finderComment(), "kept");

  record.setFinderComment("");  // the store takes this one
  EXPECT_TRUE(record.hasEmptyFinderComment());
  EXPECT_TRUE(store->attributes["/f"].empty());
}

}  // namespace
