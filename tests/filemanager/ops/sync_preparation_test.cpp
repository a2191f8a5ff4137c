// labels: unit
// Getting a folder ready to be written into, over an in-memory store: which flags, bits and
// ACL text are lifted as root and as a user, that undoing puts each back, folder chains, and
// the hidden temporary names of copies.
#include <gtest/gtest.h>

#include "../memory_store.h"
#include "base/errors.h"
#include "base/utf8.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/ops/sync_preparation.h"
#include "filemanager/ops/temporary_copy_names.h"
#include "platform/system_paths.h"

using namespace ha;
using macfs::ItemKind;
using ops::LastError;

namespace {

constexpr ops::SyncLifts kEverything{};
const std::string kAclText = "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA00000063:alice:99:deny:add_file\n";

struct SyncPreparation : ::testing::Test {
  test::MemoryStore store;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();

  // A folder of mode 0555 that the user may not write, with a kept ACL text and a POSIX
  // ACL entry beside it.
  void lockedFolder(const std::string& path) {
    store.add(path, ItemKind::Directory).setMode(path, 0555);
    store.accessRefusals[{path, macfs::AccessTest::Write}] = kDarwinEACCES;
    store.acls[path].text = kAclText;
    store.acls[path].posixEntries = {{false, 1234, 7, false}};
  }
  size_t callsStartingWith(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& c : store.calls) n += c.starts_with(prefix);
    return n;
  }
};

TEST_F(SyncPreparation, RootClearsEveryFlagAndAUserOnlyTheUserFlags) {
  struct Case {
    bool asRoot;
    uint32_t reported, left;
  };
  const uint32_t word = macfs::kSystemImmutable | macfs::kUserHidden | macfs::kUserImmutable;
  for (auto [asRoot, reported, left] :
       {Case{true, word, 0}, Case{false, macfs::kUserHidden | macfs::kUserImmutable, macfs::kSystemImmutable}}) {
    store.asRoot = asRoot;
    store.add("/f", ItemKind::Directory);
    store.flagWords["/f"] = word;
    auto outcome = ops::prepareToSyncToNSPath(*fm, store, "/f", kEverything, false);
    EXPECT_TRUE(outcome.value.ok);
    EXPECT_EQ(outcome.value.restore, (ops::SyncRestore{reported, -1, std::nullopt})) << asRoot;
    EXPECT_EQ(store.flagWords["/f"], left) << asRoot;
    EXPECT_EQ(outcome.leaves, LastError::code(0));

    EXPECT_TRUE(ops::restoreSyncPreparation(*fm, store, "/f", outcome.value.restore).value);
    EXPECT_EQ(store.flagWords["/f"], word) << asRoot;
  }
}

TEST_F(SyncPreparation, AUsersLockedFolderIsOpenedAndPutBackByteForByteKeepingItsPosixAcl) {
  lockedFolder("/f");
  auto outcome = ops::prepareToSyncToNSPath(*fm, store, "/f", kEverything, false);
  EXPECT_TRUE(outcome.value.ok);
  EXPECT_EQ(outcome.value.restore, (ops::SyncRestore{0, 0555, kAclText}));
  EXPECT_EQ(store.permissions("/f"), 0777u);
  EXPECT_EQ(store.acls["/f"].text, std::nullopt);
  EXPECT_EQ(store.acls["/f"].posixEntries.size(), 1u);  // never lifted, so never lost

  EXPECT_TRUE(ops::restoreSyncPreparation(*fm, store, "/f", outcome.value.restore).value);
  EXPECT_EQ(store.permissions("/f"), 0555u);
  EXPECT_EQ(store.acls["/f"].text, kAclText);
}

TEST_F(SyncPreparation, WhatIsNotLiftedOrNeedsNoLiftingIsLeftAlone) {
  struct Case {
    const char* what;
    bool asRoot, writable;
    ops::SyncLifts lifts;
    ops::SyncRestore restore;
  };
  for (const auto& c : {
           Case{"root counts every folder writable", true, false, kEverything, {}},
           Case{"a writable folder", false, true, kEverything, {}},
           Case{"the client's form keeps no ACL", false, false, {true, true, false}, {0, 0555, std::nullopt}},
           Case{"no permissions asked for", false, false, {true, false, true}, {0, -1, kAclText}},
       }) {
    store = test::MemoryStore();
    lockedFolder("/f");
    store.asRoot = c.asRoot;
    if (c.writable) store.accessRefusals.clear();
    auto outcome = ops::prepareToSyncToNSPath(*fm, store, "/f", c.lifts, false);
    EXPECT_TRUE(outcome.value.ok) << c.what;
    EXPECT_EQ(outcome.value.restore, c.restore) << c.what;
    EXPECT_EQ(callsStartingWith("chmod"), c.restore.permissions == -1 ? 0u : 1u) << c.what;
    EXPECT_EQ(store.acls["/f"].text, c.restore.aclText ? std::nullopt : std::optional(kAclText)) << c.what;
  }
}

TEST_F(SyncPreparation, TheFormerModeIsReportedEvenWhenNoGrantIsAccepted) {
  lockedFolder("/f");
  store.refusedChanges.insert("chmod");
  auto outcome = ops::prepareToSyncToNSPath(*fm, store, "/f", kEverything, false);
  EXPECT_TRUE(outcome.value.ok);
  EXPECT_EQ(outcome.value.restore.permissions, 0555);
  EXPECT_EQ(callsStartingWith("chmod"), 3u);  // 0222, then 022, then 02
  EXPECT_EQ(outcome.leaves, LastError::code(kDarwinENOTSUP));
}

TEST_F(SyncPreparation, PinnedFilesAreForgottenAndAPathThatNamesNothingFails) {
  fm->pinnedFiles().pin("/tmp/x");
  auto missing = ops::prepareToSyncToNSPath(*fm, store, "/none", kEverything, false);
  EXPECT_TRUE(missing.value.ok);
  EXPECT_EQ(missing.leaves, LastError::code(kDarwinENOENT));
  EXPECT_TRUE(fm->pinnedFiles().snapshot().empty());

  auto nul = ops::prepareToSyncToNSPath(*fm, store, std::string("/a\0b", 4), kEverything, false);
  EXPECT_FALSE(nul.value.ok);
  EXPECT_EQ(nul.leaves, LastError::code(kDarwinEINVAL));
}

TEST_F(SyncPreparation, FolderChainsAreMadeTopDownButNeverInTheVolumesRoot) {
  fm->updateSettings([](VLFileManager::Settings& s) {
    s.defaultUserID = 501;
    s.defaultGroupID = 20;
  });
  const std::string volumes = SystemPaths::get(SystemPath::VolumesRoot);
  store.add("/", ItemKind::Directory).add("/data", ItemKind::Directory).add("/data/file", ItemKind::File);
  store.add(volumes, ItemKind::Directory).addLink("/data/link", "/data");
  struct Case {
    std::string path;
    bool answer;
    std::vector<std::string> made;
  };
  for (const auto& c : {
           Case{"/data", true, {}},
           Case{"/data/file", false, {}},
           Case{"/data/link", false, {}},  // a final link is no folder
           Case{"/data/file/below", false, {}},
           Case{"", false, {}},
           Case{"relative/x", false, {}},
           Case{volumes + "/disk/folder", false, {}},
           Case{"/data/a/b/c", true, {"/data/a", "/data/a/b", "/data/a/b/c"}},
       }) {
    store.calls.clear();
    auto outcome = ops::constructPath(*fm, store, c.path);
    EXPECT_EQ(outcome.value, c.answer) << c.path;
    EXPECT_EQ(outcome.leaves, LastError::code(0)) << c.path;
    std::vector<std::string> owners;
    for (const auto& made : c.made) {
      EXPECT_TRUE(store.contains(made)) << made;
      EXPECT_EQ(store.permissions(made), 0755u) << made;
      owners.push_back("lchown " + made + " 501 20");
    }
    std::vector<std::string> ownerCalls;
    for (const auto& call : store.calls)
      if (call.starts_with("lchown")) ownerCalls.push_back(call);
    EXPECT_EQ(ownerCalls, owners) << c.path;
  }
  EXPECT_FALSE(store.contains(volumes + "/disk"));

  store.missingFolders.insert("/data/gone");  // a creation that fails leaves its code
  auto refused = ops::constructPath(*fm, store, "/data/gone/x");
  EXPECT_FALSE(refused.value);
  EXPECT_EQ(refused.leaves, LastError::code(kDarwinENOENT));
}

TEST_F(SyncPreparation, PreparingWithCreationAnswersWhetherTheFolderIsThere) {
  store.add("/", ItemKind::Directory).add("/file", ItemKind::File);
  EXPECT_TRUE(ops::prepareToSyncToNSPath(*fm, store, "/new/deeper", kEverything, true).value.ok);
  EXPECT_TRUE(store.contains("/new/deeper"));
  EXPECT_FALSE(ops::prepareToSyncToNSPath(*fm, store, "/file", kEverything, true).value.ok);
}

TEST_F(SyncPreparation, ASourcesParentIsMadeWritableOnlyWhenItIsNot) {
  lockedFolder("/locked");
  store.add("/locked/item", ItemKind::File).add("/open", ItemKind::Directory).add("/open/item", ItemKind::File);

  auto missing = ops::elevateParentPermsToWritableAtNSPath(*fm, store, "/none/item", true);
  EXPECT_FALSE(missing.value.ok);
  EXPECT_EQ(missing.leaves, LastError::code(kDarwinENOENT));

  auto open = ops::elevateParentPermsToWritableAtNSPath(*fm, store, "/open/item", true);
  EXPECT_TRUE(open.value.ok);
  EXPECT_EQ(open.value.restore, ops::SyncRestore{});

  auto locked = ops::elevateParentPermsToWritableAtNSPath(*fm, store, "/locked/item", true);
  EXPECT_TRUE(locked.value.ok);
  EXPECT_EQ(locked.value.restore, (ops::SyncRestore{0, 0555, kAclText}));
  EXPECT_EQ(store.permissions("/locked"), 0777u);
  EXPECT_EQ(locked.leaves, LastError::code(0));
}

// ---- Temporary copy names.

std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

size_t utf16Units(const std::string& s) {
  size_t n = 0;
  const auto decoded = decodeUtf8(s);
  for (char32_t c : decoded.value()) n += c > 0xFFFF ? 2 : 1;
  return n;
}

TEST(TemporaryCopyNames, NamesAreHiddenNumberedAndNeverLongerThanTheItemsOnceTrimmed) {
  const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  const std::string twentyFour = forty.substr(0, 24);
  struct Case {
    std::string name;
    uint32_t counter;
    std::string expected;
  };
  for (const auto& c : {
           Case{"Report #1.txt", 0, ".HS000.Report__1.txt"},
           Case{"a # #b", 0, ".HS000.a____b"},
           Case{"Report #1.txt", 26, ".HS01A.Report__1.txt"},
           Case{"x", 0x1000, ".HS1000.x"},
           Case{forty.substr(0, 23), 0, ".HS000." + forty.substr(0, 23)},  // 30 units: kept whole
           Case{twentyFour, 0, ".HS000." + twentyFour.substr(7)},
           Case{forty, 0, ".HS000." + forty.substr(7)},
           Case{forty, 0x1000, ".HS1000." + forty.substr(8)},
           // Trimmed to its own length, it would be the item's own name: one more goes.
           Case{".HS000.ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0, ".HS000.BCDEFGHIJKLMNOPQRSTUVWXYZ"},
       }) {
    EXPECT_EQ(ops::temporaryCopyName(c.name, c.counter), c.expected) << c.name;
  }
}

TEST(TemporaryCopyNames, TrimmingDropsWholeCodePointsAndNeverGrowsInBytes) {
  for (const std::string& name : {repeated("\xC3\xA9", 80),          // é: 2 bytes, 1 unit
                                  repeated("\xE2\x82\xAC", 85),      // €: 3 bytes, 255 in all
                                  repeated("\xF0\x9F\x98\x80", 20),  // 😀: 4 bytes, 2 units
                                  "ab" + repeated("\xF0\x9F\x98\x80", 30)}) {
    const std::string temporary = ops::temporaryCopyName(name, 0);
    ASSERT_TRUE(isValidUtf8(temporary)) << temporary;
    EXPECT_TRUE(temporary.starts_with(".HS000.")) << temporary;
    EXPECT_LE(utf16Units(temporary), utf16Units(name)) << temporary;
    EXPECT_LE(temporary.size(), name.size()) << temporary;
    EXPECT_TRUE(name.ends_with(temporary.substr(7))) << temporary;
  }
  // A name that is not UTF-8 is cut byte by byte.
  const std::string raw = repeated("\xFF", 40);
  EXPECT_EQ(ops::temporaryCopyName(raw, 0), ".HS000." + raw.substr(7));
}

struct TemporaryCopyPaths : ::testing::Test {
  test::MemoryStore store;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();
  ops::Outcome<ops::TemporaryCopyPath> choose(const std::string& item, bool force = false, uint32_t counter = 0) {
    return ops::determineTempFileForCopyFromNSPath(*fm, store, item, force, counter);
  }
};

TEST_F(TemporaryCopyPaths, TheCounterRisesPastEveryTakenNameEvenADanglingLink) {
  store.add("/d/Report #1.txt", ItemKind::File).add("/d/.HS000.Report__1.txt", ItemKind::File);
  store.add("/d/x", ItemKind::File).addLink("/d/.HS000.x", "/nowhere");
  struct Case {
    std::string item;
    bool force;
    uint32_t counter;
    ops::TemporaryCopyPath answer;
    int32_t left;
  };
  for (const auto& c : {
           Case{"/d/Report #1.txt", false, 0, {true, "/d/.HS001.Report__1.txt"}, 0},
           Case{"/d/x", false, 0, {true, "/d/.HS001.x"}, 0},
           Case{"/d/x", false, 26, {true, "/d/.HS01A.x"}, 0},
           Case{"/d/missing", false, 0, {false, "/d/missing"}, kDarwinENOENT},
           Case{"/d/missing", true, 0, {true, "/d/.HS000.missing"}, 0},
       }) {
    auto outcome = choose(c.item, c.force, c.counter);
    EXPECT_EQ(outcome.value, c.answer) << c.item;
    EXPECT_EQ(outcome.leaves, LastError::code(c.left)) << c.item;
  }
}

TEST_F(TemporaryCopyPaths, ALookUpThatFailsOtherwiseEndsTheSearch) {
  store.add("/d/x", ItemKind::File);
  store.failNext("/d/.HS000.x", {kDarwinEACCES});
  auto outcome = choose("/d/x");
  EXPECT_EQ(outcome.value, (ops::TemporaryCopyPath{false, "/d/x"}));
  EXPECT_EQ(outcome.leaves, LastError::code(kDarwinEACCES));

  store.add("/d/.HSFFFFFFFF.x", ItemKind::File);
  auto last = choose("/d/x", false, 0xFFFFFFFF);
  EXPECT_EQ(last.value.chosen, false);
  EXPECT_EQ(last.leaves, LastError::code(kDuplicateNameErr));
}

}  // namespace
