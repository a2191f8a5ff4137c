// labels: unit
// Copy and move over an in-memory store: a move never replaces and never falls back to a
// plain rename, a move across volumes is a copy with the metadata and then the removal, and
// the metadata goes with each item, the flags last.
#include <gtest/gtest.h>

#include <algorithm>

#include "../memory_store.h"
#include "base/errors.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/ops/link_copy_move.h"
#include "filemanager/ops/temporary_copy_names.h"

using namespace ha;
using macfs::ItemKind;

namespace {

struct MoveCase {
  const char* name;
  bool crossVolume;
  int renameFailure;
  bool destinationExists;
  bool result;
  int32_t code;
  std::vector<std::string> calls;  // the store's tree calls, in order
};

TEST(MovePathToPath, RenamesWithoutReplacingAndCopiesOnlyAcrossVolumes) {
  const MoveCase cases[] = {
      {"a rename within the volume", false, 0, false, true, 0, {"rename /a /b"}},
      {"onto an existing name", false, 0, true, false, kDarwinEEXIST, {"rename /a /b"}},
      // A file system that cannot rename without replacing gets no plain rename instead.
      {"a volume without the flag", false, kDarwinENOTSUP, false, false, kDarwinENOTSUP, {"rename /a /b"}},
      // The copy is made under a hidden name beside the destination and renamed into place.
      {"across volumes", true, 0, false, true, 0,
       {"rename /a /v/b", "copy /a /v/.HS000.b", "rename /v/.HS000.b /v/b", "remove /a"}},
      {"across volumes onto an existing name", true, 0, true, false, kDarwinEEXIST, {"rename /a /v/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemoryStore store;
    const std::string to = c.crossVolume ? "/v/b" : "/b";
    if (c.crossVolume) store.otherVolume = "/v";
    if (c.crossVolume) store.add("/v", ItemKind::Directory);  // the copy is made in the folder, held
    store.renameFailure = c.renameFailure;
    store.add("/a", ItemKind::Directory).add("/a/f", ItemKind::File);
    if (c.destinationExists) store.add(to, ItemKind::File);
    auto fm = VLFileManager::create();
    auto outcome = ops::movePathToPath(*fm, store, "/a", to);
    EXPECT_EQ(outcome.value, c.result);
    EXPECT_EQ(outcome.leaves, ops::LastError::code(c.code));
    std::vector<std::string> treeCalls;
    for (const auto& call : store.calls)
      if (call.rfind("rename", 0) == 0 || call.rfind("copy", 0) == 0 || call.rfind("remove ", 0) == 0)
        treeCalls.push_back(call);
    EXPECT_EQ(treeCalls, c.calls);
    EXPECT_EQ(store.contains("/a"), !c.result);
    EXPECT_EQ(store.contains(to + "/f"), c.result);
  }
}

// Attributes, Finder info, resource fork, ACL text and dates of each item reach the copy,
// which is written under a temporary name; the flags come last, the folder's after its
// contents', and the lock reaches the final name only after the rename.
TEST(CopyPathToPath, CarriesEachItemsMetadataAndLocksLast) {
  test::MemoryStore store;
  store.keepFinderInfo = true;
  store.add("/a", ItemKind::Directory).add("/a/f", ItemKind::File);
  const Bytes value{1, 2, 3}, fork{9, 9};
  ASSERT_TRUE(store.setAttribute(macfs::Item::atPath("/a/f"), "note", value, macfs::LinkMode::Link));
  ASSERT_TRUE(store.setResourceForkValue(macfs::Item::atPath("/a/f"), fork, macfs::LinkMode::Link));
  macfs::FinderInfo info{};
  info[0] = 'T';
  store.finderInfos["/a/f"] = info;
  store.acls["/a"].text = "!#acl 1\n";
  store.flagWords["/a"] = macfs::kUserImmutable;
  store.flagWords["/a/f"] = macfs::kUserHidden;
  auto fm = VLFileManager::create();

  auto outcome = ops::copyPathToPath(*fm, store, "/a", "/b");
  ASSERT_TRUE(outcome.value);
  EXPECT_EQ(outcome.leaves, ops::LastError::code(0));
  EXPECT_EQ(store.attribute(macfs::Item::atPath("/b/f"), "note", macfs::LinkMode::Link).value(), value);
  EXPECT_EQ(**store.resourceForkValue(macfs::Item::atPath("/b/f"), macfs::LinkMode::Link), fork);
  EXPECT_EQ(store.finderInfos["/b/f"], info);
  EXPECT_EQ(store.acls["/b"].text, "!#acl 1\n");
  EXPECT_EQ(store.flagWords["/b"], macfs::kUserImmutable);
  EXPECT_EQ(store.flagWords["/b/f"], macfs::kUserHidden);

  auto at = [&](const std::string& call) {
    return std::find(store.calls.begin(), store.calls.end(), call) - store.calls.begin();
  };
  const std::string temporary = "/" + ops::temporaryCopyName("b", 0);
  const auto lock = " " + std::to_string(macfs::kUserImmutable);
  EXPECT_LT(at("created " + temporary + "/f"), at("chflags " + temporary + "/f " + std::to_string(macfs::kUserHidden)));
  EXPECT_LT(at("chflags " + temporary + "/f " + std::to_string(macfs::kUserHidden)), at("chflags " + temporary + lock));
  EXPECT_LT(at("chflags " + temporary + lock), at("rename " + temporary + " /b"));
  EXPECT_LT(at("rename " + temporary + " /b"), at("chflags /b" + lock));
  EXPECT_FALSE(store.contains(temporary));
  EXPECT_TRUE(store.contains("/a/f"));

  // Nothing is written over an existing name.
  auto again = ops::copyPathToPath(*fm, store, "/a", "/b");
  EXPECT_FALSE(again.value);
  EXPECT_EQ(again.leaves, ops::LastError::code(kDarwinEEXIST));
}

// A copy that fails once its locks are set (here an attribute refused on the copy) is
// removed, locks lifted: no hidden temporary is left, and nothing reaches the final name.
TEST(CopyPathToPath, ACopyThatFailsIsRemovedWithTheLocksItWasGiven) {
  test::MemoryStore store;
  store.asRoot = true;
  store.add("/a", ItemKind::File);
  ASSERT_TRUE(store.setAttribute(macfs::Item::atPath("/a"), "note", Bytes{1}, macfs::LinkMode::Link));
  store.flagWords["/a"] = macfs::kSystemImmutable;
  const std::string temporary = "/" + ops::temporaryCopyName("b", 0);
  store.attributeWriteFailures[temporary] = {kDarwinEIO};
  auto fm = VLFileManager::create();

  auto outcome = ops::copyPathToPath(*fm, store, "/a", "/b");
  EXPECT_FALSE(outcome.value);
  EXPECT_EQ(outcome.leaves, ops::LastError::code(kDarwinEIO));
  EXPECT_FALSE(store.contains(temporary));
  EXPECT_FALSE(store.contains("/b"));
  EXPECT_EQ(store.flagWords["/a"], macfs::kSystemImmutable);
}

}  // namespace
