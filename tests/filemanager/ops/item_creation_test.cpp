// labels: unit
// Creating folders, files and symbolic links over an in-memory store: the owner and group
// each one gets from its attributes and the session's defaults, the refusals, and what the
// ownership change may and may not do to the result.
#include <gtest/gtest.h>

#include "../memory_store.h"
#include "base/errors.h"
#include "filemanager/ops/item_creation.h"
#include "filemanager/ops/path_representation.h"

using namespace ha;
using macfs::ItemKind;

namespace {

// The ID that tells lchown to leave that half of the ownership alone. It is unsigned, so it
// appears as 4294967295 in the recorded calls.
constexpr uint32_t kKeep = uint32_t(-1);

// Client IDs are this machine's plus 1000.
struct PlusThousand : VLIDMappingDelegateProtocol {
  VLClientRecordSettings clientRecordSettings() const override { return {}; }
  uint32_t mapLocalUserToClientID(uint32_t id) const override { return id - 1000; }
  uint32_t mapLocalGroupToClientID(uint32_t id) const override { return id - 1000; }
  // The direction creation needs: a client's user 7 becomes local user 1007.
  uint32_t mapClientUserToLocalID(uint32_t id) const override { return id + 1000; }
  uint32_t mapClientGroupToLocalID(uint32_t id) const override { return id + 1000; }
};

// Spells an ownership change the way the store records it, as in "lchown /n 501 20", so expected
// and actual calls compare as plain strings.
std::string lchown(const std::string& path, uint32_t user, uint32_t group) {
  return "lchown " + path + " " + std::to_string(user) + " " + std::to_string(group);
}

// Keeps the order of the recorded calls, which matters where one creation makes two changes.
std::vector<std::string> ownerChanges(const test::MemoryStore& store) {
  std::vector<std::string> out;
  for (const auto& c : store.calls)
    if (c.starts_with("lchown")) out.push_back(c);
  return out;
}

struct Creation : ::testing::Test {
  test::MemoryStore store;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();
  // Sets both defaults together. An ID of 0 counts as no default, as the cases below expect.
  void defaults(uint32_t user, uint32_t group) {
    fm->updateSettings([&](VLFileManager::Settings& s) {
      s.defaultUserID = user;
      s.defaultGroupID = group;
    });
  }
};

// One row of the ownership table. Empty changes mean that no lchown may be recorded at all.
struct OwnerCase {
  const char* what;
  uint32_t defaultUser, defaultGroup;
  ops::CreationAttributes attributes;
  std::vector<std::string> changes;  // of the new item "/n"
};

// An ID left out stays nullopt, which is what lets a default take its place.
ops::CreationAttributes ids(std::optional<uint32_t> owner, std::optional<uint32_t> group) {
  ops::CreationAttributes a;
  a.changes.ownerID = owner;
  a.changes.groupID = group;
  return a;
}
// Says that an owner was named but carries no ID for it, so the default user must not be applied
// while the default group still is.
ops::CreationAttributes ownerNamed() {
  ops::CreationAttributes a;
  a.ownerNamed = true;
  return a;
}

TEST_F(Creation, AFolderTakesTheAttributesOwnerMappedElseTheDefaults) {
  const OwnerCase cases[] = {
      {"defaults", 501, 20, {}, {lchown("/n", 501, 20)}},
      {"a named owner keeps the system's", 501, 20, ownerNamed(), {lchown("/n", kKeep, 20)}},
      {"root by default changes nothing", 0, 0, {}, {}},
      {"only the group", 0, 20, {}, {lchown("/n", kKeep, 20)}},
      {"client IDs are mapped", 501, 20, ids(7, 8), {lchown("/n", 1007, 1008)}},
  };
  // Every row gets the delegate, yet the defaults 501 and 20 come out unchanged: only the
  // attributes' IDs are mapped, 7 and 8 giving 1007 and 1008.
  PlusThousand delegate;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row creates "/n", so it needs a store where that name is free and no earlier calls are
    // recorded. The manager is shared, hence the defaults are set again for each row.
    test::MemoryStore fresh;
    defaults(c.defaultUser, c.defaultGroup);
    auto made = ops::createDirectoryAtPath(*fm, fresh, "/n", c.attributes, &delegate);
    EXPECT_TRUE(made.value);
    EXPECT_EQ(made.leaves, ops::LastError::code(0));
    EXPECT_EQ(ownerChanges(fresh), c.changes);
  }
}

TEST_F(Creation, AFolderGetsItsPermissionsExactlyAndOtherAttributesApplied) {
  ops::CreationAttributes a;
  a.changes.permissions = 0700;
  a.changes.creatorCode = 0x74747874;
  EXPECT_TRUE(ops::createDirectoryAtPath(*fm, store, "/n", a, nullptr).value);
  EXPECT_EQ(store.permissions("/n"), 0700u);
  // The creator code travels in the Finder info, so the recorded write shows that it was applied;
  // the value written is not checked.
  EXPECT_NE(std::find(store.calls.begin(), store.calls.end(), "finderinfo /n"), store.calls.end());
  EXPECT_TRUE(ops::createDirectoryAtPath(*fm, store, "/m", {}, nullptr).value);
  EXPECT_EQ(store.permissions("/m"), 0755u);
}

TEST_F(Creation, AFolderIsRefusedInTheVolumesRootWhereItExistsOrWithoutItsParent) {
  store.add("/there", ItemKind::File);
  store.missingFolders.insert("/gone");
  struct Row {
    const char* path;
    int32_t code;
  };
  // The three refusals carry different codes: kIOErr for an item placed directly in "/media",
  // EEXIST although "/there" is a file and not a folder, ENOENT for the absent parent.
  for (auto [path, code] : {Row{"/media/new", kIOErr}, Row{"/there", kDarwinEEXIST}, Row{"/gone/new", kDarwinENOENT}}) {
    auto made = ops::createDirectoryAtPath(*fm, store, path, {}, nullptr);
    EXPECT_FALSE(made.value) << path;
    EXPECT_EQ(made.leaves, ops::LastError::code(code)) << path;
  }
  EXPECT_FALSE(store.contains("/media/new"));
}

TEST_F(Creation, AFileTakesTheDefaultsWhereItsAttributesNameNoOwner) {
  // User 0 counts as unset, so the change expected below keeps the user and sets only group 20.
  defaults(0, 20);
  // No contents at all still makes a file, an empty one.
  EXPECT_TRUE(ops::createFileAtPath(*fm, store, "/f", std::nullopt, {}).value);
  EXPECT_EQ(store.fileData["/f"], Bytes());
  EXPECT_EQ(store.createdPermissions["/f"], 0644u);
  EXPECT_EQ(ownerChanges(store), std::vector<std::string>{lchown("/f", kKeep, 20)});

  // The attributes' owner is applied as it is (no mapping), and the default group still is.
  store.calls.clear();
  defaults(501, 20);
  auto a = ids(7, std::nullopt);
  a.changes.permissions = 0600;
  EXPECT_TRUE(ops::createFileAtPath(*fm, store, "/g", Bytes{'x'}, a).value);
  EXPECT_EQ(store.createdPermissions["/g"], 0600u);
  // Two changes in this order: the attributes' owner 7 goes in with group 0 for the group they
  // lack, then the default group 20 is set with the user kept. The file ends as 7:20, and default
  // user 501 is never used.
  EXPECT_EQ(ownerChanges(store), (std::vector<std::string>{lchown("/g", 7, 0), lchown("/g", kKeep, 20)}));
}

TEST_F(Creation, AFailedOwnerChangeNeverUndoesACreation) {
  store.refusedChanges.insert("lchown");
  defaults(501, 20);
  auto file = ops::createFileAtPath(*fm, store, "/f", Bytes{'x'}, {});
  EXPECT_TRUE(file.value);
  EXPECT_EQ(file.leaves, ops::LastError::code(0));
  // A link keeps the change's errno as the last error.
  auto link = ops::createSymbolicLinkAtPath(*fm, store, "/l", "nowhere");
  EXPECT_TRUE(link.value);
  // The code is not zero although the link was made, so success has to be read from the value and
  // not from the last error.
  EXPECT_EQ(link.leaves, ops::LastError::code(kDarwinENOTSUP));
}

TEST_F(Creation, ALinkKeepsItsTextAndTakesOnlyDefaultsThatAreNotZero) {
  auto made = ops::createSymbolicLinkAtPath(*fm, store, "/l", "../dangling");
  EXPECT_TRUE(made.value);
  EXPECT_EQ(made.leaves, ops::LastError::code(0));
  // No defaults were set in this test, so a new manager's own settings lead to no ownership
  // change.
  EXPECT_TRUE(ownerChanges(store).empty());
  EXPECT_EQ(ops::pathContentOfSymbolicLinkAtPath(*fm, store, "/l").value, "../dangling");

  defaults(501, 0);
  EXPECT_TRUE(ops::createSymbolicLinkAtPath(*fm, store, "/k", "x").value);
  // Group 0 is passed as "keep", not as a change to group 0.
  EXPECT_EQ(ownerChanges(store), std::vector<std::string>{lchown("/k", 501, kKeep)});

  // A second link under the same name is refused rather than replacing the first.
  auto taken = ops::createSymbolicLinkAtPath(*fm, store, "/k", "y");
  EXPECT_FALSE(taken.value);
  EXPECT_EQ(taken.leaves, ops::LastError::code(kDarwinEEXIST));
}

TEST_F(Creation, ReadingALinkOrAFileThatIsNotOneGivesNothing) {
  store.add("/f", ItemKind::File).add("/d", ItemKind::Directory);
  auto notALink = ops::pathContentOfSymbolicLinkAtPath(*fm, store, "/f");
  EXPECT_FALSE(notALink.value);
  EXPECT_EQ(notALink.leaves, ops::LastError::code(kDarwinEINVAL));
  auto folder = ops::contentsAtPath(*fm, store, "/d");
  EXPECT_FALSE(folder.value);
  EXPECT_EQ(folder.leaves, ops::LastError::code(kDarwinEISDIR));
}

TEST_F(Creation, AResolvedPathGetsAFolderOnlyWhereNothingIs) {
  defaults(501, 0);
  store.add("/", ItemKind::Directory).add("/there", ItemKind::File);
  auto made = ops::resolveSymlinksInNSPathAndCreateFolder(*fm, store, "/new");
  EXPECT_EQ(made.value, "/new");
  EXPECT_EQ(made.leaves, ops::LastError::code(0));
  // Folders made this way get 0775, not the 0755 that createDirectoryAtPath uses by default.
  EXPECT_EQ(store.permissions("/new"), 0775u);
  EXPECT_EQ(ownerChanges(store), std::vector<std::string>{lchown("/new", 501, kKeep)});

  store.calls.clear();
  auto kept = ops::resolveSymlinksInNSPathAndCreateFolder(*fm, store, "/there");
  EXPECT_EQ(kept.value, "/there");
  // An item already there, even a file, is left as it is: its path comes back and the store
  // records no call.
  EXPECT_TRUE(store.calls.empty());
}

// The representation is the path's own bytes: a decomposed "é" stays decomposed.
TEST(PathRepresentation, KeepsTheBytesAndRefusesWhatNoCPathCarries) {
  auto fm = VLFileManager::create();
  test::MemoryStore store;
  struct Row {
    std::string path;
    std::optional<std::string> bytes;
    int32_t code;
  };
  // The NUL row gives its length, 4, because a string built from the bare literal would end at the
  // NUL and become the valid path "/a".
  const Row rows[] = {
      {"/a/e\xcc\x81", "/a/e\xcc\x81", 0},
      {"/a/\xc3\xa9", "/a/\xc3\xa9", 0},
      {"", std::nullopt, kDarwinEINVAL},
      {std::string("/a\0b", 4), std::nullopt, kDarwinEINVAL},
  };
  for (const auto& r : rows) {
    auto out = ops::fileSystemRepresentationWithPath(*fm, store, r.path);
    EXPECT_EQ(out.value, r.bytes) << r.path;
    EXPECT_EQ(out.leaves, ops::LastError::code(r.code)) << r.path;
  }
}

TEST(PathRepresentation, TextFromBytesTakesTheGivenLengthAndRefusesWhatIsNotUtf8) {
  auto fm = VLFileManager::create();
  test::MemoryStore store;
  struct Row {
    std::string bytes;
    uint32_t length;
    std::optional<std::string> text;
    int32_t code;
  };
  // Length 4 cuts "/tmp/x" to "/tmp", while 100 runs past its 6 bytes and stops at the end. In the
  // last row 0xe9 opens a three-byte UTF-8 sequence that nothing completes.
  const Row rows[] = {
      {"/tmp/x", 4, "/tmp", 0},
      {"/tmp/x", 100, "/tmp/x", 0},
      {"/caf\xe9", 5, std::nullopt, kDarwinEILSEQ},
  };
  for (const auto& r : rows) {
    auto out = ops::stringWithFileSystemRepresentation(*fm, store, r.bytes, r.length);
    EXPECT_EQ(out.value, r.text) << r.bytes;
    EXPECT_EQ(out.leaves, ops::LastError::code(r.code)) << r.bytes;
  }
}

}  // namespace
