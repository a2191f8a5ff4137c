// labels: unit
// The operations that describe items by path, over an in-memory store: the augmented
// attributes, the package test, display names, content equality and icons.
#include <gtest/gtest.h>

#include <functional>

#include "../memory_store.h"
#include "base/errors.h"
#include "filemanager/ops/attribute_changes.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/contents_equal.h"
#include "filemanager/ops/display_names.h"
#include "filemanager/ops/item_attributes.h"
#include "filemanager/ops/packages.h"

using namespace ha;
using macfs::ItemKind;

namespace {

// Finder info whose flags (bytes 8 and 9, big-endian) are `flags`.
macfs::FinderInfo finderFlags(uint16_t flags) {
  // Zero-filled first, so the flags are the only thing set. Flags of 0x2000, for example, give
  // 0x20 in byte 8 and 0 in byte 9.
  macfs::FinderInfo info{};
  info[8] = uint8_t(flags >> 8);
  info[9] = uint8_t(flags);
  return info;
}

struct Items : ::testing::Test {
  test::MemoryStore store;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();
  void SetUp() override {
    // The upper-case extension makes the package test depend on ignoring case.
    store.add("/plain", ItemKind::Directory).add("/Tool.APP", ItemKind::Directory);
    // "/bundled" has no extension, so only the flag set below can make it a package.
    store.add("/bundled", ItemKind::Directory).add("/file.txt", ItemKind::File);
    store.add("/alias", ItemKind::File).add("/Notes.rtf", ItemKind::File).add("/a:b.txt", ItemKind::File);
    // The link's own name has no extension while its target is a package, which shows whether a
    // look-up followed it.
    store.addLink("/link-to-app", "Tool.APP");
    store.finderInfos["/bundled"] = finderFlags(ops::kFinderHasBundle);
    store.finderInfos["/alias"] = finderFlags(ops::kFinderIsAlias);
    store.finderInfos["/Notes.rtf"] = finderFlags(ops::kFinderExtensionHidden);
    // The one fork in the fixture; the other files are expected to report a size of 0.
    store.resourceForks["/file.txt"] = 300;
  }
};

TEST_F(Items, APackageIsAFolderWithAPackageExtensionOrTheBundleBit) {
  struct Row {
    std::optional<std::string> path;
    bool isPackage;
    int32_t code;
  };
  // The link answers for itself and not for the package it points to. "/missing.app" has a package
  // extension, but with no item there the answer is no, with ENOENT. A path that is absent
  // altogether gives kParamErr instead.
  for (const auto& row : {Row{"/Tool.APP", true, 0}, Row{"/bundled", true, 0}, Row{"/plain", false, 0},
                          Row{"/link-to-app", false, 0}, Row{"/file.txt", false, 0},
                          Row{"/missing.app", false, kDarwinENOENT}, Row{std::nullopt, false, kParamErr}}) {
    SCOPED_TRACE(row.path.value_or("nil"));
    auto outcome = ops::isFilePackageAtPath(*fm, store, row.path);
    EXPECT_EQ(outcome.value, row.isPackage);
    EXPECT_EQ(outcome.leaves, ops::LastError::code(row.code));
  }
  auto withPackage = ops::fileExistsAtPathIsPackage(*fm, store, "/Tool.APP");
  EXPECT_EQ(withPackage.value, (ops::PackageExistence{{true, true, false}, true}));
  auto missing = ops::fileExistsAtPathIsPackage(*fm, store, "/missing");
  // A missing item leaves every field at its default, so the error code is what tells it was not
  // found.
  EXPECT_EQ(missing.value, ops::PackageExistence{});
  EXPECT_EQ(missing.leaves, ops::LastError::code(kDarwinENOENT));
}

TEST_F(Items, AugmentedAttributesAddWhatTheBrowserShows) {
  store.asRoot = true;
  struct Row {
    const char* path;
    ops::AttributeAdditions added;
  };
  // An empty optional means the attribute is not added. Only the plain folder gets isWritable, and
  // it has no resource size; the package is treated like the files and gets a size. A display name
  // is added only for "/Notes.rtf", whose hidden extension makes it differ from the name.
  const Row rows[] = {
      {"/plain", {"plain", false, std::nullopt, true, std::nullopt, false}},
      {"/Tool.APP", {"Tool.APP", true, std::nullopt, std::nullopt, 0, false}},
      {"/file.txt", {"file.txt", false, std::nullopt, std::nullopt, 300, false}},
      {"/alias", {"alias", false, std::nullopt, std::nullopt, 0, true}},
      {"/Notes.rtf", {"Notes.rtf", false, "Notes", std::nullopt, 0, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto outcome = ops::augmentedFileAttributesAtPath(*fm, store, row.path, true);
    // Has to be an ASSERT: the next line dereferences both optionals, and an empty one must end
    // the test first.
    ASSERT_TRUE(outcome.value && outcome.value->additions);
    const auto& a = *outcome.value->additions;
    EXPECT_EQ(a.name, row.added.name);
    EXPECT_EQ(a.isPackage, row.added.isPackage);
    EXPECT_EQ(a.displayName, row.added.displayName);
    EXPECT_EQ(a.isWritable, row.added.isWritable);
    EXPECT_EQ(a.resourceSize, row.added.resourceSize);
    EXPECT_EQ(a.isAlias, row.added.isAlias);
    EXPECT_EQ(outcome.leaves, ops::LastError::code(0));
  }
}

TEST_F(Items, AugmentedAttributesLeaveTheCodeOfTheirLastStep) {
  // A folder the process may not write into is still described, with the refusal's code.
  store.accessRefusals[{"/plain", macfs::AccessTest::Write}] = kDarwinEACCES;
  auto folder = ops::augmentedFileAttributesAtPath(*fm, store, "/plain", false);
  ASSERT_TRUE(folder.value && folder.value->additions);
  // The refusal is recorded as a definite false, not as an absent attribute.
  EXPECT_EQ(folder.value->additions->isWritable, false);
  EXPECT_EQ(folder.leaves, ops::LastError::code(kDarwinEACCES));

  auto missing = ops::augmentedFileAttributesAtPath(*fm, store, "/missing", false);
  EXPECT_FALSE(missing.value);
  EXPECT_EQ(missing.leaves, ops::LastError::code(kDarwinENOENT));
}

TEST_F(Items, DisplayNamesShowColonsAsSlashesAndHideHiddenExtensions) {
  struct Row {
    const char* path;
    const char* name;
  };
  // "/Tool.APP" keeps its extension because no flag hides it. A path with no item comes back
  // whole, not cut to its last component, and leaves no error.
  for (auto [path, name] : {Row{"/file.txt", "file.txt"}, Row{"/Notes.rtf", "Notes"}, Row{"/a:b.txt", "a/b.txt"},
                            Row{"/Tool.APP", "Tool.APP"}, Row{"/missing/x", "/missing/x"}}) {
    auto outcome = ops::displayNameAtPath(*fm, store, path);
    EXPECT_EQ(outcome.value.text, name) << path;
    EXPECT_EQ(outcome.leaves, ops::LastError::code(0)) << path;
  }
}

struct Trees : ::testing::Test {
  test::MemoryStore store;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();
  // Two trees, "/a" and "/b", alike unless a test changes one.
  void SetUp() override {
    for (std::string root : {"/a", "/b"}) {
      // Folders go in before what they hold. Both trees are built by the same loop, so a test that
      // touches one of them creates the only difference.
      store.add(root, ItemKind::Directory).add(root + "/sub", ItemKind::Directory);
      store.addFile(root + "/sub/deep.txt", "same content here");
      store.addFile(root + "/empty", "");
      store.addLink(root + "/link", "sub/deep.txt");
      // A name that is not valid UTF-8 is compared like any other.
      store.addFile(root + "/caf\xe9", "x");
    }
  }
  // The defaults compare the whole trees; tests of single items pass their own paths.
  ops::Outcome<bool> compare(const std::string& a = "/a", const std::string& b = "/b") {
    return ops::contentsEqualAtPath(*fm, store, a, b);
  }
};

TEST_F(Trees, EqualTreesAndEqualItemsCompareEqual) {
  for (auto [a, b] : std::initializer_list<std::pair<const char*, const char*>>{
           {"/a", "/b"}, {"/a/sub/deep.txt", "/b/sub/deep.txt"}, {"/a/link", "/b/link"}, {"/a/empty", "/b/empty"}}) {
    auto outcome = compare(a, b);
    EXPECT_TRUE(outcome.value) << a;
    EXPECT_EQ(outcome.leaves, ops::LastError::code(0)) << a;
  }
  // Both names now lead to one file, so they are equal without reading. Had the data been read,
  // the failure set on "/c" would have turned the answer into no.
  store.addHardLink("/c", "/a/sub/deep.txt");
  store.contentReadFailures["/c"] = kDarwinEIO;  // one item: its data are never read
  EXPECT_TRUE(compare("/a/sub/deep.txt", "/c").value);
}

TEST_F(Trees, ADifferenceAnywhereMakesThemDifferWithoutAnError) {
  struct Change {
    const char* what;
    std::function<void(test::MemoryStore&)> apply;
  };
  // Each row makes one change to "/b". The first two keep the length at 17 bytes, so only reading
  // the contents can tell them apart. "sub/./deep.txt" leads to the same file, so links must be
  // compared by their text. The renamed entry leaves the number of entries equal, so names have to
  // be compared too.
  const Change changes[] = {
      {"same size, other bytes", [](auto& s) { s.addFile("/b/sub/deep.txt", "same content HERE"); }},
      {"last byte", [](auto& s) { s.addFile("/b/sub/deep.txt", "same content herE"); }},
      {"other size", [](auto& s) { s.addFile("/b/sub/deep.txt", "same content here!"); }},
      {"other link text", [](auto& s) { s.addLink("/b/link", "sub/./deep.txt"); }},
      {"a folder for a file", [](auto& s) { s.add("/b/empty", ItemKind::Directory); }},
      {"a link for a file", [](auto& s) { s.addLink("/b/empty", "x"); }},
      {"an extra entry", [](auto& s) { s.addFile("/b/sub/more", ""); }},
      {"an entry renamed", [](auto& s) { s.rename("/b/caf\xe9", "/b/cafe"); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    // The fixture lives through all the rows, so the trees are rebuilt by hand. Otherwise the
    // first change would remain, and every later row would differ whatever its own change did.
    store = test::MemoryStore();
    SetUp();
    change.apply(store);
    auto outcome = compare();
    EXPECT_FALSE(outcome.value);
    // A difference is an ordinary answer, so the code stays 0; that is what sets it apart from a
    // comparison that failed.
    EXPECT_EQ(outcome.leaves, ops::LastError::code(0));
  }
}

TEST_F(Trees, AFailedLookUpOrReadAnswersNoWithItsCode) {
  EXPECT_EQ(compare("/a", "/missing").leaves, ops::LastError::code(kDarwinENOENT));
  // The trees are still alike, so the no below can come only from the failed read, and the failure
  // sits on one side only.
  store.contentReadFailures["/b/sub/deep.txt"] = kDarwinEIO;
  auto outcome = compare();
  EXPECT_FALSE(outcome.value);
  EXPECT_EQ(outcome.leaves, ops::LastError::code(kDarwinEIO));
}

TEST(Icons, ItemsAndTypesHaveNoneAndTheComputersKeepsOneSizeUpTo128Points) {
  test::MemoryStore store;
  auto fm = VLFileManager::create();
  EXPECT_TRUE(ops::retrievesIcons());
  // "/x" is not in the store: the answer is no icon whether or not the item exists.
  EXPECT_EQ(ops::iconForFile(*fm, store, "/x").value, std::nullopt);
  EXPECT_EQ(ops::iconForFileType(*fm, store, "txt").leaves, ops::LastError::code(0));

  using Icon = ops::Icon;
  struct Row {
    Icon icon, kept;
  };
  // The limit includes 128 itself, and the sizes kept stay in their order: of 512, 128, 32 and
  // 256, the first and last go. Where every size is too wide one still remains, so only an empty
  // icon gives an empty result.
  const Row rows[] = {
      {{{512, "a"}, {128, "b"}, {32, "c"}, {256, "d"}}, {{128, "b"}, {32, "c"}}},
      {{{512, "a"}, {256, "b"}}, {{256, "b"}}},  // all too wide: the last one stays
      {{{1024, "a"}}, {{1024, "a"}}},
      {{}, {}},
  };
  for (const auto& row : rows) EXPECT_EQ(ops::iconUpTo128Points(row.icon), row.kept);
}

TEST(Icons, TheComputersIconComesFromTheFirstThemeThatHasOne) {
  test::MemoryStore store;
  auto fm = VLFileManager::create();
  EXPECT_EQ(ops::iconForComputer(*fm, store, "/icons").leaves, ops::LastError::code(kDarwinENOENT));

  // Adwaita has its size folders but no picture in them yet, so the search must go on to hicolor
  // instead of stopping at the first theme that exists.
  for (const char* folder : {"/icons", "/icons/Adwaita", "/icons/Adwaita/scalable", "/icons/Adwaita/512x512",
                             "/icons/Adwaita/48x48", "/icons/Adwaita/16x16", "/icons/Adwaita/24x24",
                             "/icons/hicolor", "/icons/hicolor/32x32"})
    store.add(folder, ItemKind::Directory);
  store.add("/icons/hicolor/32x32/devices/computer.png", ItemKind::File);
  auto fromSecondTheme = ops::iconForComputer(*fm, store, "/icons");
  // The size, 32, matches the folder that holds the picture.
  EXPECT_EQ(fromSecondTheme.value, ops::Icon({{32, "/icons/hicolor/32x32/devices/computer.png"}}));

  // Added from large to small, while the result below is expected from small to large.
  for (const char* size : {"512x512", "48x48", "16x16"})
    store.add(std::string("/icons/Adwaita/") + size + "/devices/computer.png", ItemKind::File);
  store.add("/icons/Adwaita/scalable/devices/computer.png", ItemKind::File);
  auto fromFirstTheme = ops::iconForComputer(*fm, store, "/icons");
  // The 512 picture is over the limit, the scalable one is not listed, and 24x24 holds none. The
  // hicolor picture is still in the store, but once the first theme has one the themes are not
  // merged.
  EXPECT_EQ(fromFirstTheme.value, ops::Icon({{16, "/icons/Adwaita/16x16/devices/computer.png"},
                                             {48, "/icons/Adwaita/48x48/devices/computer.png"}}));
  EXPECT_EQ(fromFirstTheme.leaves, ops::LastError::code(0));
}

TEST(Icons, TheComputersPictureIsReadFromItsFileAndNothingElse) {
  test::MemoryStore store;
  auto fm = VLFileManager::create();
  auto missing = ops::computerIconData(*fm, store, "/support");
  EXPECT_FALSE(missing.value.bytes);
  EXPECT_EQ(missing.leaves, ops::LastError::code(kDarwinENOENT));

  store.add("/support/.computerIcon", ItemKind::Directory);
  auto folder = ops::computerIconData(*fm, store, "/support");
  EXPECT_FALSE(folder.value.bytes);
  // A folder in the picture's place gives no bytes either, but unlike a missing file it leaves no
  // error.
  EXPECT_EQ(folder.leaves, ops::LastError::code(0));

  // The length is given because the text contains a NUL: 3 bytes, the NUL and 7 more make 11.
  // Without it the string would end after "II*".
  const std::string picture("II*\0picture", 11);
  store.addFile("/support/.computerIcon", picture);
  auto file = ops::computerIconData(*fm, store, "/support");
  EXPECT_EQ(file.value.bytes, Bytes(picture.begin(), picture.end()));
}

}  // namespace
