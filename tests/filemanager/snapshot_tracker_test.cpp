// labels: unit
// The snapshot operations' rules and the tracker over the in-memory store: names, codes,
// tracking, destruction through the owner or the shared manager, records kept when a
// deletion fails, and the store file as Python's plistlib reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "base/errors.h"
#include "filemanager/memory_store.h"
#include "filemanager/ops/snapshots.h"
#include "filemanager/snapshot_tracker.h"
#include "support/temp_dir.h"

using namespace ha;
using namespace ha::ops;

namespace {

struct Snapshots : ::testing::Test {
  test::TempDir dir;
  std::string storePath = (dir.path() / ".har_snapshots.data").string();
  std::shared_ptr<test::MemoryStore> store = std::make_shared<test::MemoryStore>();
  std::shared_ptr<test::MemoryStore> sharedStore = std::make_shared<test::MemoryStore>();
  std::shared_ptr<VLFileManager> shared = VLFileManager::create(sharedStore);
  std::shared_ptr<VLSnapshotTracker> tracker = tracked();
  std::shared_ptr<VLFileManager> fm = managerWith(store);

  Snapshots() {
    for (auto* s : {store.get(), sharedStore.get()}) {
      for (const char* v : {"/vol", "/other", "/plain"}) s->add(v, macfs::ItemKind::Directory);
      s->snapshotVolumes = {"/vol", "/other"};
    }
  }
  std::shared_ptr<VLSnapshotTracker> tracked() {
    return VLSnapshotTracker::initWithDataStore(storePath, {}, [this] { return shared; });
  }
  std::shared_ptr<VLFileManager> managerWith(std::shared_ptr<test::MemoryStore> s) {
    auto m = VLFileManager::create(s);
    m->updateSettings([&](FileManagerSettings& settings) { settings.snapshotTracker = tracker; });
    return m;
  }
  // The store file as Python reads it: "ID VOL MNT" lines, or the error.
  std::string storeAsPython() const {
    const std::string cmd = std::string(HA_PYTHON) +
                            " -c \"import plistlib,sys; a=plistlib.load(open(sys.argv[1],'rb'));"
                            "print(';'.join(' '.join([r['ID'],r['VOL'],r['MNT']]) for r in a if sorted(r)==['ID','MNT','VOL']))\" " +
                            storePath + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::vector<std::string>& names(const std::string& volume) { return store->snapshots[volume]; }
};

TEST_F(Snapshots, NamesAndVolumesAreCheckedBeforeAnythingIsMade) {
  struct Case {
    const char* what;
    std::optional<std::string> volume, name;
    bool made;
    int32_t code;
  } cases[] = {
      {"a plain name", "/vol", "s1", true, 0},
      {"a path", "/vol", "a/b", false, kDarwinEINVAL},
      {"a parent", "/vol", "../x", false, kDarwinEINVAL},
      {"dot", "/vol", ".", false, kDarwinEINVAL},
      {"empty", "/vol", "", false, kDarwinEINVAL},
      {"no name", "/vol", std::nullopt, false, kDarwinEINVAL},
      {"256 bytes", "/vol", std::string(256, 'n'), false, kDarwinEINVAL},
      {"255 bytes", "/vol", std::string(255, 'n'), true, 0},
      {"a NUL", "/vol", std::string("a\0b", 3), false, kDarwinEINVAL},
      {"a volume without snapshots", "/plain", "s1", false, 45},
      {"a missing volume", "/missing", "s1", false, 2},
  };
  for (const auto& c : cases) {
    auto made = createSnapshotForVolume(*fm, *store, c.volume, c.name, 0);
    EXPECT_EQ(made.value, c.made) << c.what;
    EXPECT_EQ(made.leaves, LastError::code(c.code)) << c.what;
  }
  EXPECT_EQ(names("/vol"), (std::vector<std::string>{"s1", std::string(255, 'n')}));
  EXPECT_EQ(doesVolumeSupportSnapshots(*fm, *store, "/plain").leaves, LastError::code(45));
  EXPECT_EQ(doesVolumeSupportSnapshots(*fm, *store, "/vol").value, true);
  EXPECT_EQ(listSnapshotsForVolume(*fm, *store, "/plain").value, std::nullopt);
  EXPECT_EQ(tracker->count(), 0u) << "untracked";
  EXPECT_TRUE(deleteSnapshotForVolume(*fm, *store, "/vol", "s1").value) << "an untracked one deletes as well";
}

TEST_F(Snapshots, TrackedSnapshotsOfTwoVolumesWithOneNameAreTwoRecordsInTheStore) {
  ASSERT_TRUE(createSnapshotForVolume(*fm, *store, "/vol", "daily", kTrackSnapshot).value);
  ASSERT_TRUE(createSnapshotForVolume(*fm, *store, "/other", "daily", kTrackSnapshot).value);
  store->add("/mnt", macfs::ItemKind::Directory);
  ASSERT_TRUE(mountSnapshotForVolume(*fm, *store, "/vol", "daily", "/mnt", kTrackSnapshot).value);
  EXPECT_EQ(tracker->count(), 2u);
  EXPECT_EQ(storeAsPython(), "daily /other ;daily /vol /mnt");
  // A deletion through a manager with the tracker forgets its record only.
  ASSERT_TRUE(deleteSnapshotForVolume(*fm, *store, "/other", "daily").value);
  EXPECT_EQ(storeAsPython(), "daily /vol /mnt");
}

TEST_F(Snapshots, DestroyingGoesThroughTheOwnerWhileItLivesAndThroughTheSharedManagerAfter) {
  ASSERT_TRUE(createSnapshotForVolume(*fm, *store, "/vol", "mine", kTrackSnapshot).value);
  store->add("/mnt", macfs::ItemKind::Directory);
  ASSERT_TRUE(mountSnapshotForVolume(*fm, *store, "/vol", "mine", "/mnt", kTrackSnapshot).value);
  tracker->destroyAllSnapshots();
  EXPECT_TRUE(names("/vol").empty()) << "destroyed on the owner's store";
  EXPECT_TRUE(store->snapshotMounts.empty());
  EXPECT_FALSE(store->exists("/mnt")) << "the empty mount folder went too";
  EXPECT_EQ(tracker->count(), 0u);
  EXPECT_EQ(storeAsPython(), "");

  // An owner that is gone: the shared manager destroys it.
  sharedStore->snapshots["/vol"] = {"orphan"};
  {
    auto gone = managerWith(std::make_shared<test::MemoryStore>());
    tracker->addSnapshotNamed("orphan", "/vol", "", gone);
  }
  tracker->destroyAllSnapshots();
  EXPECT_TRUE(sharedStore->snapshots["/vol"].empty());
  EXPECT_EQ(tracker->count(), 0u);
}

TEST_F(Snapshots, AFailingDeletionKeepsTheRecordAndLeavesTheStoreAlone) {
  ASSERT_TRUE(createSnapshotForVolume(*fm, *store, "/vol", "stuck", kTrackSnapshot).value);
  struct stat before {};
  ASSERT_EQ(::stat(storePath.c_str(), &before), 0);
  store->snapshotDeleteCode = kDarwinEBUSY;
  tracker->destroyAllSnapshots();
  EXPECT_EQ(tracker->count(), 1u);
  struct stat after {};
  ASSERT_EQ(::stat(storePath.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten although nothing was destroyed";
  store->snapshotDeleteCode = 0;
  tracker->destroyAllSnapshots();
  EXPECT_EQ(tracker->count(), 0u);
}

TEST_F(Snapshots, LeftoversInTheStoreAreDestroyedAtStartAndEveryRecordWhenTheTrackerGoes) {
  ASSERT_TRUE(createSnapshotForVolume(*fm, *store, "/vol", "left", kTrackSnapshot).value);
  sharedStore->snapshots["/vol"] = {"left"};
  // A new tracker on the same store (the next run): the shared manager destroys it.
  auto next = VLSnapshotTracker::initWithDataStore(storePath, {}, [this] { return shared; });
  EXPECT_TRUE(sharedStore->snapshots["/vol"].empty());
  EXPECT_EQ(next->count(), 0u);
  EXPECT_EQ(storeAsPython(), "");

  next->addSnapshotNamed("late", "/vol", "", fm);
  names("/vol").push_back("late");
  next.reset();
  // ("left" stays on this store: the next run destroyed it through the shared manager.)
  EXPECT_EQ(names("/vol"), std::vector<std::string>{"left"}) << "destroyed with the tracker";
}

TEST_F(Snapshots, RemovingTheRecordsOfAnOwnerLeavesOthers) {
  auto other = managerWith(store);
  tracker->addSnapshotNamed("a", "/vol", "", fm);
  tracker->addSnapshotNamed("b", "/vol", "", other);
  tracker->removeSnapshotsFromOwner(fm.get());
  ASSERT_EQ(tracker->count(), 1u);
  EXPECT_EQ(tracker->records()[0].identifier, "b");
}

TEST_F(Snapshots, UnmountingKeepsAMountFolderThatHoldsSomething) {
  ASSERT_TRUE(createSnapshotForVolume(*fm, *store, "/vol", "s", 0).value);
  store->add("/mnt", macfs::ItemKind::Directory);
  store->add("/mnt/file", macfs::ItemKind::File);
  // Never mounted, and not empty: the snapshot goes, the folder and its file stay.
  auto destroyed = unmountAndDestroySnapshotForVolume(*fm, *store, "/vol", "s", "/mnt");
  EXPECT_TRUE(destroyed.value);
  EXPECT_TRUE(store->exists("/mnt/file"));
}

}  // namespace
