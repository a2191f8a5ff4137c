// labels: unit
// Listings over an in-memory store: the browser's view and what it hides, the records it
// builds, and names that are not UTF-8 (left out of what a client sees, kept by the walks
// that copy or compare).
#include <gtest/gtest.h>

#include "../console_capture.h"
#include "../memory_store.h"
#include "base/errors.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/ops/directory_contents.h"
#include "platform/system_paths.h"

using namespace ha;
using macfs::ItemKind;

namespace {

// Finder info whose type and creator are these codes and whose Finder flags are `flags`.
macfs::FinderInfo finderInfo(const char* type, const char* creator, uint16_t flags = 0) {
  // Bytes 0 to 3 take the type, 4 to 7 the creator, and 8 and 9 the flags with the high byte
  // first: 0x4000 is stored as 0x40, 0x00. The codes are copied by index, so they need four
  // readable bytes and may contain zeros.
  macfs::FinderInfo info{};
  for (int i = 0; i < 4; ++i) info[i] = uint8_t(type[i]), info[4 + i] = uint8_t(creator[i]);
  info[8] = uint8_t(flags >> 8);
  info[9] = uint8_t(flags);
  return info;
}

// Keeps the order of the listing, so comparing the result checks sorting as well as content. The
// listing must hold a value.
std::vector<std::string> namesOf(const ops::Listing& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing.value()) out.push_back(e.name);
  return out;
}

// One folder with an item for each reason to hide and for each shape of record. The manager is
// created without this store, which is passed to each call instead.
struct BrowserListing : ::testing::Test {
  test::MemoryStore store;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();
  void SetUp() override {
    store.add("/d", ItemKind::Directory);
    store.add("/d/plain.txt", ItemKind::File);
    store.add("/d/.dot", ItemKind::File);
    store.add("/d/flagged", ItemKind::File);
    // Has the same type and creator as "typed" below; only the flag 0x4000 differs, so only the
    // flag can explain why this one is hidden.
    store.finderInfos["/d/flagged"] = finderInfo("TEXT", "ttxt", 0x4000);
    store.add("/d/hidden-by-flag", ItemKind::File);
    store.flagWords["/d/hidden-by-flag"] = macfs::kUserHidden;
    store.add("/d/typed", ItemKind::File);
    store.finderInfos["/d/typed"] = finderInfo("TEXT", "ttxt");
    store.add("/d/creator-only", ItemKind::File);
    // Four zero bytes stand for a missing type while the creator is set.
    store.finderInfos["/d/creator-only"] = finderInfo("\0\0\0\0", "ttxt");
    store.add("/d/sub", ItemKind::Directory);
    store.addLink("/d/link", "sub");
  }
};

TEST_F(BrowserListing, HidesDotNamesAndWhatTheFinderCallsInvisibleUnlessAsked) {
  auto hidden = ops::extendedDirectoryContentsAtPath(*fm, store, "/d", false);
  EXPECT_EQ(hidden.leaves, ops::LastError::code(0));
  EXPECT_EQ(namesOf(hidden.value), (std::vector<std::string>{"creator-only", "link", "plain.txt", "sub", "typed"}));
  // The same folder with hidden items asked for: the three that were left out return in their
  // sorted places, the dot name first.
  auto all = ops::extendedDirectoryContentsAtPath(*fm, store, "/d", true);
  EXPECT_EQ(namesOf(all.value), (std::vector<std::string>{".dot", "creator-only", "flagged", "hidden-by-flag", "link",
                                                          "plain.txt", "sub", "typed"}));
}

TEST_F(BrowserListing, RecordsStopAtTheFirstMissingValue) {
  using E = ops::ListingEntry;
  // The creator comes before the type in a record: 0x74747874 is "ttxt" and 0x54455854 is "TEXT".
  // "creator-only" therefore keeps its creator and ends there, while an item without Finder info
  // has neither.
  const std::vector<E> expected = {
      E{"creator-only", "creator-only", "NSFileTypeRegular", 0x74747874, std::nullopt},
      E{"link", "link", "NSFileTypeSymbolicLink", std::nullopt, std::nullopt},
      E{"plain.txt", "plain.txt", "NSFileTypeRegular", std::nullopt, std::nullopt},
      E{"sub", "sub", "NSFileTypeDirectory", std::nullopt, std::nullopt},
      E{"typed", "typed", "NSFileTypeRegular", 0x74747874, 0x54455854},
  };
  EXPECT_EQ(ops::extendedDirectoryContentsAtPath(*fm, store, "/d", false).value, expected);
}

TEST_F(BrowserListing, AnUnreadableFolderGivesNothingAndItsErrno) {
  // A missing path and a path to a file fail with different codes, ENOENT and ENOTDIR, and neither
  // is answered with an empty list.
  for (auto [path, code] : {std::pair{"/missing", kDarwinENOENT}, {"/d/plain.txt", kDarwinENOTDIR}}) {
    auto listing = ops::extendedDirectoryContentsAtPath(*fm, store, path, true);
    EXPECT_FALSE(listing.value) << path;
    EXPECT_EQ(listing.leaves, ops::LastError::code(code)) << path;
  }
}

// The root hides the system's mount folders whatever is asked, and the volumes root is
// hidden in the folder that holds it.
TEST(RootListing, LeavesOutTheMountFoldersWhateverIsAsked) {
  test::MemoryStore store;
  const auto volumes = SystemPaths::get(SystemPath::VolumesRoot);
  // The store below contains a literal "/media", so the test makes sense only when that is the
  // volumes root; it stops here if a system root has moved it.
  ASSERT_EQ(volumes, "/media") << "the test expects no system root";
  store.add("/", ItemKind::Directory);
  for (auto name : {"/Network", "/automount", "/media", "/.hidden", "/home"}) store.add(name, ItemKind::Directory);
  auto fm = VLFileManager::create();
  // Asking for hidden items brings back ".hidden" but none of "/Network", "/automount" and
  // "/media".
  EXPECT_EQ(namesOf(ops::extendedDirectoryContentsAtPath(*fm, store, "/", true).value),
            (std::vector<std::string>{".hidden", "home"}));
  EXPECT_EQ(namesOf(ops::extendedDirectoryContentsAtPath(*fm, store, "/", false).value),
            (std::vector<std::string>{"home"}));
}

struct NamesNotUtf8 : ::testing::Test {
  const std::string bad = "caf\xe9";  // Latin-1, as an old archive might have written it
  test::MemoryStore store;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();
  void SetUp() override {
    store.add("/d", ItemKind::Directory).add("/d/ok", ItemKind::File);
    // The badly named item is a folder with a file inside, so the tests also see what happens to
    // paths below such a name.
    store.add("/d/" + bad, ItemKind::Directory).add("/d/" + bad + "/inside", ItemKind::File);
  }
};

TEST_F(NamesNotUtf8, AreLeftOutOfWhatTheClientSeesWithOneLogLineEach) {
  test::ConsoleCapture console;
  auto names = ops::directoryContentsAtPath(*fm, store, "/d");
  EXPECT_EQ(names.value, ops::Names(std::vector<std::string>{"ok"}));
  EXPECT_EQ(names.leaves, ops::LastError::code(0));
  // "inside" has a valid name of its own, but its path runs through the bad folder, so it is left
  // out as well.
  EXPECT_EQ(ops::subpathsAtPath(*fm, store, "/d").value, ops::Names(std::vector<std::string>{"ok"}));
  EXPECT_EQ(namesOf(ops::extendedDirectoryContentsAtPath(*fm, store, "/d", true).value),
            std::vector<std::string>{"ok"});
  // Three listings ran and each logged once. The walk over subpaths adds one line for the folder
  // and none for the file inside it.
  EXPECT_EQ(console.linesContaining("not UTF-8").size(), 3u);
}

TEST_F(NamesNotUtf8, AreKeptByTheWalksThatCopyOrCompare) {
  test::ConsoleCapture console;
  EXPECT_EQ(ops::folderNames(store, "/d", ops::FolderNames::All).value(), (std::vector<std::string>{bad, "ok"}));
  // Paths keep the raw bytes of the name, and a folder comes just before what it contains.
  EXPECT_EQ(ops::descendantPaths(store, "/d", ops::FolderNames::All).value(),
            (std::vector<std::string>{bad, bad + "/inside", "ok"}));
  EXPECT_TRUE(console.linesContaining("not UTF-8").empty());
}

TEST(Subpaths, ListEveryDescendantAndNeverFollowALink) {
  test::MemoryStore store;
  store.add("/t", ItemKind::Directory).add("/t/a", ItemKind::Directory).add("/t/a/b", ItemKind::File);
  store.add("/elsewhere", ItemKind::Directory).add("/elsewhere/x", ItemKind::File);
  // The link leads to a real folder with a file in it. A walk that followed it would add "link/x"
  // to the expected paths.
  store.addLink("/t/link", "/elsewhere");
  auto fm = VLFileManager::create();
  // Paths are relative to the folder asked about, which is not listed itself.
  EXPECT_EQ(ops::subpathsAtPath(*fm, store, "/t").value,
            ops::Names(std::vector<std::string>{"a", "a/b", "link"}));
  // A missing folder gives no value and leaves ENOENT, which keeps it apart from an empty one.
  auto missing = ops::subpathsAtPath(*fm, store, "/none");
  EXPECT_FALSE(missing.value);
  EXPECT_EQ(missing.leaves, ops::LastError::code(kDarwinENOENT));
}

}  // namespace
