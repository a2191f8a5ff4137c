// labels: unit
// The ZIP operations' logic over an in-memory store with scripted archivers: what each exit
// status and failure leaves of the item, the archive and an existing target, and the
// arguments the archivers get.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "../memory_store.h"
#include "base/errors.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/ops/temporary_items.h"
#include "filemanager/ops/zip_archives.h"
#include "frontend/zip_metadata_forms.h"

using namespace ha;
using macfs::ItemKind;

namespace {

bool called(const test::MemoryStore& store, const std::string& call) {
  return std::find(store.calls.begin(), store.calls.end(), call) != store.calls.end();
}
size_t toolRuns(const test::MemoryStore& store) {
  return size_t(std::count_if(store.calls.begin(), store.calls.end(),
                              [](const std::string& c) { return c.rfind("tool ", 0) == 0; }));
}
// Nothing hidden is left beside the archive or the target.
bool nothingHidden(test::MemoryStore& store, const std::string& folder) {
  auto names = store.folderEntries(folder);
  return names && std::none_of(names->begin(), names->end(), [](auto& n) { return n.rfind(".HS", 0) == 0; });
}

struct ZipOperations : ::testing::Test {
  test::MemoryStore store;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();
  std::deque<int> statuses;  // of the tool runs in turn; a run that succeeds makes what it writes
  std::vector<std::pair<std::string, ItemKind>> members{{"t", ItemKind::File}};  // what unzip writes

  void SetUp() override {
    store.add("/v", ItemKind::Directory).add("/v/out", ItemKind::Directory);
    store.add(ops::temporaryItemsFolder(), ItemKind::Directory);
    store.tool = [this](const std::vector<std::string>& argv, const std::string&) {
      const int status = statuses.empty() ? -1 : statuses.front();
      if (!statuses.empty()) statuses.pop_front();
      const bool archiving = argv[0] == ops::kZipToolPath && argv[1] == "-q";
      if (archiving && status == 0) store.add(argv[4], ItemKind::File);
      // unzip writes the member into the folder it is given before it fails on a later one.
      if (argv[0] == ops::kUnzipToolPath && argv[4] == "-x") {
        for (const auto& [member, kind] : members) store.add(argv[7] + "/" + member, kind);
      }
      return status;
    };
  }
  // The operations in the folders held for their paths, as the commands hold them.
  ops::Outcome<int32_t> move(const std::string& item = "/v/item", const std::string& archive = "/v/a.zip") {
    return ops::movePathToZIPArchive(*fm, store, zipMetadataForms(), *ops::holdZipMoveEntries(store, item, archive),
                                     {});
  }
  ops::Outcome<int32_t> extractFrom(const std::optional<std::string>& name, const std::string& archive,
                                    const std::optional<std::string>& folder, bool metadata) {
    return ops::extractFileFromZIPArchive(*fm, store, zipMetadataForms(), name, archive, folder, metadata,
                                          *ops::holdZipExtractionEntries(store, archive, folder));
  }
  ops::Outcome<int32_t> extract(bool metadata) { return extractFrom(std::string("t"), "/v/a.zip", "/v/out", metadata); }
};

TEST_F(ZipOperations, TheItemGoesOnlyOnceBothZipRunsSucceeded) {
  const struct {
    const char* what;
    std::deque<int> statuses;
    bool metadataWritable;
    int32_t code;
    bool archived;
  } cases[] = {
      {"both runs succeed", {0, 0}, true, 0, true},
      {"zip has nothing to do", {12}, true, -9070, false},
      {"the metadata member cannot be added", {0, 14}, true, -20, false},
      {"zip cannot start", {}, true, -9070, false},
      {"the metadata cannot be written", {0}, false, kDarwinEIO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    store.add("/v/item", ItemKind::File);
    store.missingFolders.clear();
    if (!c.metadataWritable) store.missingFolders.insert(ops::temporaryItemsFolder());
    statuses = c.statuses;
    auto outcome = move();
    EXPECT_EQ(outcome.value, c.code);
    EXPECT_EQ(outcome.leaves, ops::LastError::code(c.code));
    EXPECT_EQ(store.contains("/v/a.zip"), c.archived);
    EXPECT_EQ(store.contains("/v/item"), !c.archived);
    EXPECT_TRUE(nothingHidden(store, "/v"));
    if (!c.metadataWritable) {
      EXPECT_EQ(toolRuns(store), 1u);  // no run adds a member that is not there
    }
    // Whichever of the two the case left, for the next one.
    (void)store.removeItem("/v/a.zip");
    (void)store.removeItem("/v/item");
    store.calls.clear();
  }
}

TEST_F(ZipOperations, ZipGetsAnOptionLikeNameAsAPathAndWritesUnderAHiddenName) {
  store.add("/v/-r", ItemKind::File);
  statuses = {0, 0};
  EXPECT_EQ(move("/v/-r").value, 0);
  EXPECT_TRUE(called(store, "tool /usr/bin/zip -q -y -r /v/.HS000.a.zip ./-r")) << store.calls.size();
  EXPECT_TRUE(called(store, "rename /v/.HS000.a.zip /v/a.zip"));
}

// Once the archive is in place it stays: a removal that fails is the answer.
TEST_F(ZipOperations, AnItemThatCannotBeRemovedKeepsItsArchive) {
  store.asRoot = false;
  store.add("/v/item", ItemKind::Directory).add("/v/item/stuck", ItemKind::File);
  store.flagWords["/v/item/stuck"] = macfs::kSystemImmutable;
  statuses = {0, 0};
  auto outcome = move();
  EXPECT_EQ(outcome.value, 1);
  EXPECT_TRUE(store.contains("/v/a.zip"));
  EXPECT_TRUE(store.contains("/v/item"));
}

TEST_F(ZipOperations, AnExistingArchiveOrZipsOwnNameIsNeverTouched) {
  store.add("/v/item", ItemKind::File).add("/v/a.zip", ItemKind::File).add("/v/b.zip", ItemKind::File);
  statuses = {0, 0};
  EXPECT_EQ(move().value, kDuplicateNameErr);
  EXPECT_EQ(move("/v/item", "/v/b").value, kDuplicateNameErr);
  EXPECT_EQ(toolRuns(store), 0u);
  EXPECT_TRUE(store.contains("/v/item"));
  EXPECT_EQ(ops::zipArchiveFileName("/v/x.tar"), "/v/x.tar");
  EXPECT_EQ(ops::zipArchiveFileName("/v.d/x"), "/v.d/x.zip");
}

TEST_F(ZipOperations, AnExistingTargetWaitsAsideAndComesBackWhenExtractionFails) {
  const struct {
    const char* what;
    std::deque<int> statuses;
    bool metadata;
    int32_t code;
  } cases[] = {
      {"extraction succeeds", {0}, false, 0},
      {"a damaged archive", {2}, false, -206},
      {"no metadata member", {0, 11}, true, kFileNotFoundErr},
      {"a disk full", {50}, false, -34},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    store.zipMemberLists["/v/a.zip"] = {{"t", false}};
    store.add("/v/out/t", ItemKind::File);
    store.flagWords["/v/out/t"] = macfs::kUserImmutable;
    const uint64_t old = store.itemStatus("/v/out/t")->inode;
    statuses = c.statuses;
    auto outcome = extract(c.metadata);
    EXPECT_EQ(outcome.value, c.code);
    ASSERT_TRUE(store.contains("/v/out/t"));
    EXPECT_EQ(store.itemStatus("/v/out/t")->inode == old, c.code != 0);
    if (c.code != 0) {
      EXPECT_EQ(store.flagWords["/v/out/t"], macfs::kUserImmutable);
    }
    EXPECT_TRUE(nothingHidden(store, "/v/out"));
    EXPECT_TRUE(called(store, "tool /usr/bin/unzip -qq -o /v/a.zip -x metadata.plist -d /v/out/.HS000.unzip"));
    (void)store.removeItem("/v/out/t");  // whatever the case left, for the next one
    store.calls.clear();
  }
}

TEST_F(ZipOperations, NoArchiverRunsForAnArchiveWithoutListOrWithUnsafeNames) {
  store.zipMemberLists["/v/a.zip"] = {{"t", false}, {"../t", false}};
  EXPECT_EQ(extract(false).value, kParamErr);
  EXPECT_EQ(extractFrom(std::nullopt, "/v/missing.zip", std::nullopt, false).value, kFileNotFoundErr);
  EXPECT_EQ(toolRuns(store), 0u);
}

// unzip writes into a folder of the agent's own; what it made is moved into the destination
// as "unzip -o" would have written it there, without ever following a link found there.
TEST_F(ZipOperations, WhatUnzipMadeIsMergedIntoTheDestinationReplacingLinksNotFollowingThem) {
  store.zipMemberLists["/v/a.zip"] = {{"t", false}};
  members = {{"d", ItemKind::Directory}, {"d/new", ItemKind::File}, {"d/old", ItemKind::File},
             {"link", ItemKind::File}, {"kept", ItemKind::File}, {"through", ItemKind::Directory},
             {"through/x", ItemKind::File}};
  store.add("/v/out/d", ItemKind::Directory).add("/v/out/d/mine", ItemKind::File).add("/v/out/d/old", ItemKind::File);
  store.add("/elsewhere", ItemKind::Directory).addLink("/v/out/link", "/elsewhere");
  store.addLink("/v/out/through", "/elsewhere");
  store.add("/v/out/kept", ItemKind::Directory);
  const uint64_t oldFile = store.itemStatus("/v/out/d/old")->inode;
  statuses = {0};
  auto outcome = extractFrom(std::nullopt, "/v/a.zip", "/v/out", false);
  EXPECT_NE(outcome.value, 0);  // a folder never gives way to a file, nor a link to a folder
  EXPECT_TRUE(store.contains("/v/out/d/mine"));
  EXPECT_TRUE(store.contains("/v/out/d/new"));
  EXPECT_NE(store.itemStatus("/v/out/d/old")->inode, oldFile);
  EXPECT_EQ(store.itemStatus("/v/out/link")->kind, ItemKind::File);
  EXPECT_EQ(store.itemStatus("/v/out/through")->kind, ItemKind::SymbolicLink);
  EXPECT_EQ(store.folderEntries("/elsewhere")->size(), 0u);
  EXPECT_EQ(store.itemStatus("/v/out/kept")->kind, ItemKind::Directory);
  EXPECT_TRUE(nothingHidden(store, "/v/out"));
}

// The target is an item of the destination folder: a name that is not one component is
// refused before the archive is even read.
TEST_F(ZipOperations, ATargetNameThatIsNotOneComponentIsRefused) {
  store.zipMemberLists["/v/a.zip"] = {{"t", false}};
  store.add("/v/victim", ItemKind::File);
  statuses = {0, 0};
  for (const char* name : {"../victim", "a/b", ".", "..", "", "/v/victim"}) {
    SCOPED_TRACE(name);
    auto outcome = extractFrom(std::string(name), "/v/a.zip", "/v/out", true);
    EXPECT_EQ(outcome.value, kParamErr);
    EXPECT_EQ(outcome.leaves, ops::LastError::code(kParamErr));
  }
  EXPECT_EQ(toolRuns(store), 0u);
  EXPECT_TRUE(store.contains("/v/victim"));
  EXPECT_TRUE(nothingHidden(store, "/v/out"));
}

}  // namespace
