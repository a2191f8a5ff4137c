// labels: unit
// The escalating removal's logic over an in-memory store: which attempt decides, what the
// repair passes change, what they never reach and the one code a removal leaves; the threaded
// removal's command; deletion by reference; and the pinned files a removal unpins.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "../memory_store.h"
#include "base/errors.h"
#include "base/threaded_command_record.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/ops/pinned_files.h"
#include "filemanager/ops/removal.h"

using namespace ha;
using macfs::ItemKind;

namespace {

bool called(const test::MemoryStore& store, const std::string& call) {
  return std::find(store.calls.begin(), store.calls.end(), call) != store.calls.end();
}
size_t countOf(const test::MemoryStore& store, const std::string& prefix) {
  return size_t(std::count_if(store.calls.begin(), store.calls.end(),
                              [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

struct RemovalCase {
  const char* name;
  bool asRoot;
  std::function<void(test::MemoryStore&)> tree;  // what stands at /t
  bool result;
  int32_t code;
};

const RemovalCase kRemovals[] = {
    {"a plain file goes at the first attempt", true, [](auto& s) { s.add("/t", ItemKind::File); }, true, 0},
    // The passes clear the flag; the third attempt removes the tree.
    {"a tree with a locked file", true,
     [](auto& s) {
       s.add("/t", ItemKind::Directory).add("/t/a", ItemKind::Directory).add("/t/a/locked", ItemKind::File);
       s.flagWords["/t/a/locked"] = macfs::kUserImmutable;
     },
     true, 0},
    // Pass 1 opens the folder and stops; pass 2 lists its contents.
    {"a folder of mode 000 with files", true,
     [](auto& s) {
       s.add("/t", ItemKind::Directory).add("/t/x", ItemKind::File).add("/t/sub", ItemKind::Directory);
       s.add("/t/sub/y", ItemKind::File).setMode("/t", 0).setMode("/t/sub", 0);
       s.flagWords["/t/sub/y"] = macfs::kSystemImmutable;
     },
     true, 0},
    // Unlocking is enough for a file; nothing else is tried on it.
    {"a locked plain file", false,
     [](auto& s) {
       s.add("/t", ItemKind::File);
       s.flagWords["/t"] = macfs::kUserImmutable;
     },
     true, 0},
    // An ordinary user cannot clear the system flag: the second attempt's errno decides.
    {"a file that stays", false,
     [](auto& s) {
       s.add("/t", ItemKind::File);
       s.flagWords["/t"] = macfs::kSystemImmutable;
     },
     false, kDarwinEPERM},
    // The folder survives every attempt: the last attempt's errno is the code.
    {"a folder that stays", false,
     [](auto& s) {
       s.add("/t", ItemKind::Directory).add("/t/stuck", ItemKind::File);
       s.flagWords["/t/stuck"] = macfs::kSystemImmutable;
     },
     false, kDarwinEPERM},
    {"nothing there", true, [](auto&) {}, false, kDarwinENOENT},
};

TEST(RemoveFileAtPath, EscalatesUntilTheItemIsGoneAndLeavesOneCode) {
  for (const auto& c : kRemovals) {
    SCOPED_TRACE(c.name);
    test::MemoryStore store;
    store.asRoot = c.asRoot;
    c.tree(store);
    auto fm = VLFileManager::create();
    auto outcome = ops::removeFileAtPath(*fm, store, "/t");
    EXPECT_EQ(outcome.value, c.result);
    EXPECT_EQ(outcome.leaves, ops::LastError::code(c.code));
    if (c.code != kDarwinENOENT) {
      EXPECT_EQ(store.contains("/t"), !c.result);
    }
  }
}

// Root clears every flag; an ordinary user clears only the owner's sixteen bits, and a
// folder missing owner bits is opened to 0700 with its set-ID and sticky bits dropped, which
// stays so when the removal fails after all.
TEST(RemoveFileAtPath, RepairsStayAppliedWhenTheRemovalStillFails) {
  test::MemoryStore store;
  store.add("/t", ItemKind::Directory).add("/t/stuck", ItemKind::File).setMode("/t", 03500);
  store.flagWords["/t/stuck"] = macfs::kSystemImmutable | macfs::kUserHidden;
  auto fm = VLFileManager::create();
  auto outcome = ops::removeFileAtPath(*fm, store, "/t");
  EXPECT_FALSE(outcome.value);
  EXPECT_EQ(store.permissions("/t"), 0700u);
  EXPECT_EQ(store.flagWords["/t/stuck"], macfs::kSystemImmutable);
  EXPECT_TRUE(called(store, "removeAcl /t/stuck"));

  test::MemoryStore asRoot;
  asRoot.asRoot = true;
  asRoot.add("/t", ItemKind::Directory).add("/t/locked", ItemKind::File);
  asRoot.flagWords["/t/locked"] = macfs::kSystemImmutable | macfs::kUserHidden;
  EXPECT_TRUE(ops::removeFileAtPath(*fm, asRoot, "/t").value);
  EXPECT_TRUE(called(asRoot, "chflags /t/locked 0"));
}

// Another volume mounted inside the tree is neither repaired nor entered by the passes, and
// one mounted on the path itself is not touched at all: 16 (EBUSY).
TEST(RemoveFileAtPath, RepairsNothingOfAMountedVolume) {
  test::MemoryStore store;
  store.asRoot = true;
  store.add("/t", ItemKind::Directory).add("/t/locked", ItemKind::File).add("/t/m", ItemKind::Directory);
  store.add("/t/m/x", ItemKind::File);
  store.flagWords["/t/locked"] = store.flagWords["/t/m/x"] = macfs::kUserImmutable;
  store.mountPoints = {"/t/m"};
  auto fm = VLFileManager::create();
  EXPECT_FALSE(ops::removeFileAtPath(*fm, store, "/t").value);
  EXPECT_TRUE(called(store, "chflags /t/locked 0"));
  for (const auto& call : store.calls) EXPECT_EQ(call.find("/t/m"), std::string::npos) << call;

  store.calls.clear();
  auto named = ops::removeFileAtPath(*fm, store, "/t/m/");
  EXPECT_FALSE(named.value);
  EXPECT_EQ(named.leaves, ops::LastError::code(kDarwinEBUSY));
  EXPECT_TRUE(store.calls.empty());
}

// The root and a path ending in "." or ".." name no entry of a folder: whatever they lead to
// (a link's target among them) is neither removed nor repaired.
TEST(RemoveFileAtPath, RefusesAPathThatNamesNoEntryOfAFolder) {
  for (const char* named : {"/", "/t/.", "/t/..", "/t/./", "/t/s/.."}) {
    SCOPED_TRACE(named);
    test::MemoryStore store;
    store.asRoot = true;
    store.add("/t", ItemKind::Directory).add("/t/s", ItemKind::Directory).add("/t/s/x", ItemKind::File);
    store.setMode("/t", 0);
    auto fm = VLFileManager::create();
    auto outcome = ops::removeFileAtPath(*fm, store, named);
    EXPECT_FALSE(outcome.value);
    EXPECT_EQ(outcome.leaves, ops::LastError::code(kDarwinEINVAL));
    EXPECT_TRUE(store.calls.empty());
    EXPECT_EQ(store.permissions("/t"), 0u);
  }
}

// A folder that every pass makes readable anew is walked at most 256 times before the last
// attempt, which fails as the folder's contents were never reached.
TEST(RemoveFileAtPath, MakesAtMostTheLimitOfRepairPasses) {
  struct NeverReadable : test::MemoryStore {
    macfs::Status changeMode(const std::string& path, uint32_t) override {
      calls.push_back("chmod " + path);
      return macfs::Done{};  // the mode never changes, so the folder is marked again each pass
    }
  } store;
  store.asRoot = true;
  store.add("/t", ItemKind::Directory).add("/t/x", ItemKind::File).setMode("/t", 0);
  auto fm = VLFileManager::create();
  EXPECT_FALSE(ops::removeFileAtPath(*fm, store, "/t").value);
  EXPECT_EQ(countOf(store, "chmod /t"), size_t(ops::kMaxRepairPasses));
}

struct ThreadedRemoval : ::testing::Test {
  std::shared_ptr<test::MemoryStore> store = std::make_shared<test::MemoryStore>();
  std::shared_ptr<VLFileManager> fm;
  void SetUp() override {
    store->asRoot = true;
    fm = VLFileManager::create(store);
  }
};

// A removal that succeeds within the wait answers the negated ID with "ECODE" 0; one that
// fails answers the positive ID, whose status is the removal's code.
TEST_F(ThreadedRemoval, AnswersTheWaitsIDAndStoresTheCode) {
  store->add("/t", ItemKind::File);
  CommandID done = ops::asyncRemoveFileAtPath(*fm, std::string("/t"));
  ASSERT_LT(done, 0);
  EXPECT_EQ(fm->threadedCommands().property(ThreadedCommandRecord::kErrorCode, done), Value(int32_t(0)));
  EXPECT_FALSE(store->contains("/t"));

  CommandID failed = ops::asyncRemoveFileAtPath(*fm, std::string("/missing"));
  ASSERT_GT(failed, 0);
  EXPECT_EQ(fm->threadedCommands().status(failed), kDarwinENOENT);

  // Without a path the removal names no item.
  CommandID none = ops::asyncRemoveFileAtPath(*fm, std::nullopt);
  EXPECT_EQ(fm->threadedCommands().status(none), kDarwinENOENT);
}

// A removed path is no longer pinned; one that stays, stays pinned. Deleting all removes
// each pinned item once and forgets the list; a cleared list deletes nothing.
TEST(PinnedFiles, AreUnpinnedByTheirRemovalAndDeletedOnce) {
  test::MemoryStore store;  // an ordinary user's, who cannot clear the system flag
  store.add("/gone", ItemKind::File).add("/stuck", ItemKind::Directory).add("/stuck/in", ItemKind::File);
  store.flagWords["/stuck/in"] = macfs::kSystemImmutable;
  auto fm = VLFileManager::create();
  for (const char* p : {"/gone", "/stuck", "/gone"}) (void)ops::pinTempFileAtNSPath(*fm, store, p);
  EXPECT_TRUE(ops::removeFileAtPath(*fm, store, "/gone").value);
  EXPECT_FALSE(ops::removeFileAtPath(*fm, store, "/stuck").value);
  EXPECT_EQ(fm->pinnedFiles().snapshot(), std::vector<std::string>{"/stuck"});

  test::MemoryStore disk;
  disk.add("/a", ItemKind::File).add("/b", ItemKind::File).add("/kept", ItemKind::File);
  for (const char* p : {"/a", "/b", "/a"}) (void)ops::pinTempFileAtNSPath(*fm, disk, p);
  fm->pinnedFiles().unpin("/stuck");
  auto all = ops::deleteAllPinnedTempFiles(*fm, disk);
  EXPECT_EQ(all.leaves, ops::LastError::code(0));
  EXPECT_FALSE(disk.contains("/a"));
  EXPECT_FALSE(disk.contains("/b"));
  EXPECT_EQ(countOf(disk, "remove /a"), 1u);
  EXPECT_TRUE(fm->pinnedFiles().snapshot().empty());

  (void)ops::pinTempFileAtNSPath(*fm, disk, "/kept");
  (void)ops::clearAllPinnedTempFiles(*fm, disk);
  (void)ops::deleteAllPinnedTempFiles(*fm, disk);
  EXPECT_TRUE(disk.contains("/kept"));
}

// The session's manager takes its pinned files with it when it ends.
TEST(PinnedFiles, GoWhenTheManagerEnds) {
  auto store = std::make_shared<test::MemoryStore>();
  store->add("/pinned", ItemKind::Directory).add("/pinned/x", ItemKind::File).add("/other", ItemKind::File);
  auto fm = VLFileManager::create(store);
  (void)ops::pinTempFileAtNSPath(*fm, *store, "/pinned");
  fm.reset();
  EXPECT_FALSE(store->contains("/pinned"));
  EXPECT_TRUE(store->contains("/other"));
}

// Deletion by reference removes as the path removal does; the reference decides the item.
TEST(DeleteObject, RemovesTheItemTheReferenceNames) {
  test::MemoryStore store;
  store.asRoot = true;
  store.add("/t", ItemKind::Directory).add("/t/locked", ItemKind::File);
  store.flagWords["/t/locked"] = macfs::kUserImmutable;
  const macfs::ItemRef ref = store.referenceForPath("/t").value();
  auto fm = VLFileManager::create();
  auto deleted = ops::deleteObject(*fm, store, ref);
  EXPECT_EQ(deleted.value, 0);
  EXPECT_EQ(deleted.leaves, ops::LastError::code(0));
  EXPECT_FALSE(store.contains("/t"));
  EXPECT_EQ(ops::deleteObject(*fm, store, ref).value, kFileNotFoundErr);
  EXPECT_EQ(ops::deleteObject(*fm, store, macfs::ItemRef{}).value, kParamErr);

  store.add("/stays", ItemKind::File);
  store.flagWords["/stays"] = macfs::kSystemImmutable;
  store.asRoot = false;
  auto refused = ops::deleteObject(*fm, store, store.referenceForPath("/stays").value());
  EXPECT_EQ(refused.value, kPermissionErr);  // EPERM of the last attempt, as a classic code
  EXPECT_TRUE(store.contains("/stays"));
}

TEST_F(ThreadedRemoval, DeletesByReferenceAsACommand) {
  store->add("/t", ItemKind::File);
  const macfs::ItemRef ref = store->referenceForPath("/t").value();
  CommandID done = ops::asyncDeleteObject(*fm, ref).value;
  ASSERT_LT(done, 0);
  EXPECT_EQ(fm->threadedCommands().property(ThreadedCommandRecord::kErrorCode, done), Value(int32_t(0)));
  EXPECT_FALSE(store->contains("/t"));

  CommandID failed = ops::asyncDeleteObject(*fm, ref).value;
  ASSERT_GT(failed, 0);
  EXPECT_EQ(fm->threadedCommands().status(failed), kFileNotFoundErr);

  const auto refused = ops::asyncDeleteObject(*fm, macfs::ItemRef{});
  EXPECT_EQ(refused.value, 0);
  EXPECT_EQ(refused.leaves, ops::LastError::code(kParamErr));
}

}  // namespace
