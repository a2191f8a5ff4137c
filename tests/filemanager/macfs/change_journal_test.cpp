// labels: integration
// The change journal of loop-mounted file systems: what a change records (paths from the
// file system's root, a deleted tree, the journal's own folder left out), the gaps of a
// start, of dropped events and of a mount after an unmount, and btrfs subvolumes sharing the
// journal of their file system.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <iostream>

#include "base/unique_fd.h"
#include "filemanager/macfs/change_journal.h"
#include "filemanager/macfs/fanotify_events.h"
#include "support/loop_volume.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/unmount.h"

using namespace ha;
using macfs::JournalRecord;

namespace {

namespace fs = std::filesystem;

bool journalsCanRun() {
  UniqueFd group(::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME, O_RDONLY));
  return bool(group);
}

#define SKIP_WITHOUT_JOURNALS(volume)                                                                           \
  if (!journalsCanRun()) GTEST_SKIP() << "fanotify cannot report folder handles with names (kernel < 5.9 or " \
                                         "no CAP_SYS_ADMIN)";                                                  \
  if (!(volume).ready()) GTEST_SKIP() << "cannot make the loop volume here"

macfs::MountEntry mountAt(const fs::path& point) {
  const auto table = macfs::MountTable::current();
  for (const auto& e : table.entries())
    if (e.mountPoint == point.string()) return e;
  return {};
}

// The image file behind a loop device.
std::string backingFile(const std::string& device) {
  std::ifstream in("/sys/block/" + fs::path(device).filename().string() + "/loop/backing_file");
  std::string path;
  std::getline(in, path);
  return path;
}

std::vector<std::string> recorded(macfs::ChangeJournal& journal, uint64_t after, uint32_t flags = 0) {
  std::vector<std::string> out;
  for (const JournalRecord& r : journal.recordsBetween(after, journal.drain()))
    if (r.flags == flags) out.push_back(r.path);
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Binds the volume's folder "sub" elsewhere too, then starts `journals` in `store`, kept to the
// volume (the machine's own disk is busy with other work). Answers the bind mount; empty when
// the journals do not start.
fs::path startWithABindMount(macfs::ChangeJournals& journals, test::LoopVolume& volume, const fs::path& store,
                             bool followMounts = true) {
  fs::create_directories(volume / "sub");
  const auto bound = volume.bind(volume / "sub");
  if (!journals.start(store.string(), {}, std::set<std::string>{volume.mountPoint().string()}, followMounts)) return {};
  return bound;
}

TEST(ChangeJournal, RecordsFolderEventsFromTheRootAndLeavesItsOwnFolderOut) {
  test::LoopVolume volume("ext4");
  SKIP_WITHOUT_JOURNALS(volume);
  fs::create_directories(volume / "own/journal");
  auto journal = macfs::ChangeJournal::start((volume / "own/journal").string(), mountAt(volume.mountPoint()), {},
                                             std::string("/own"));
  ASSERT_TRUE(journal);
  EXPECT_FALSE(journal->watchesWithInotify());
  const auto start = journal->recordsBetween(0, journal->drain());
  ASSERT_EQ(start.size(), 1u);  // a start is a gap
  EXPECT_EQ(start[0].flags, macfs::kJournalMustRescan);
  EXPECT_EQ(start[0].path, "/");
  const uint64_t base = journal->drain();

  fs::create_directories(volume / "a/b/c");
  std::ofstream(volume / "a/b/c/deep.txt") << "x";
  fs::rename(volume / "a/b", volume / "a/moved");
  fs::permissions(volume / "a", fs::perms::owner_all);
  std::ofstream(volume / "own/noise") << "x";
  const auto paths = recorded(*journal, base);
  // Each change is recorded at its folder. Folders are named when the events are read, so
  // what was made in a/b before the move reads under the new name unless the journal's
  // reader got to it first.
  for (const char* p : {"/", "/a"}) EXPECT_TRUE(has(paths, p)) << p;
  EXPECT_TRUE(has(paths, "/a/moved") || has(paths, "/a/b"));
  EXPECT_TRUE(has(paths, "/a/moved/c") || has(paths, "/a/b/c"));
  for (const auto& p : paths) {
    EXPECT_NE(p.rfind("/own", 0), 0u) << p;
    EXPECT_EQ(p.find("deep.txt"), std::string::npos) << p;  // never an item's own path
  }
  // The moved folder: everything beneath its new path is to be rescanned.
  EXPECT_EQ(recorded(*journal, base, macfs::kJournalMustRescan), std::vector<std::string>{"/a/moved"});

  const uint64_t beforeDelete = journal->drain();
  fs::remove_all(volume / "a/moved");
  const auto gone = journal->recordsBetween(beforeDelete, journal->drain());
  ASSERT_FALSE(gone.empty());
  // Whatever the reader could not name any more is a gap at a folder it knew, never lost.
  std::string goneText;
  for (const auto& r : gone) goneText += std::to_string(r.flags) + " " + r.path + "\n";
  EXPECT_TRUE(std::any_of(gone.begin(), gone.end(), [](const JournalRecord& r) { return r.path == "/a/moved"; }))
      << goneText;
  for (const auto& r : gone) EXPECT_TRUE(r.path == "/" || r.path.rfind("/a", 0) == 0) << r.path;

  const uint64_t beforeGap = journal->drain();
  journal->noteGap();  // as the kernel's dropped-events notice does
  EXPECT_EQ(recorded(*journal, beforeGap, macfs::kJournalMustRescan), std::vector<std::string>{"/"});
}

// A folder that a batch shows moved (and then removed from its new place) is known by its new
// name: a removal read in a later batch, when the kernel no longer finds the folder, is
// recorded where the folder was last.
TEST(ChangeJournal, ABatchNamesAMovedFolderByItsNewName) {
  using macfs::FanotifyEvent;
  const std::string folder = "A", moved = "T", inner = "C";
  struct Case {
    const char* what;
    std::vector<FanotifyEvent> events;
    std::string named;  // the moved folder's path, "" when the batch cannot name it
    std::string innerNamed;
  };
  const Case cases[] = {
      {"moved", {{folder, "b", moved, FAN_MOVED_FROM | FAN_ONDIR}, {folder, "moved", moved, FAN_MOVED_TO | FAN_ONDIR}},
       "/a/moved", ""},
      {"made, then moved",
       {{folder, "b", moved, FAN_CREATE | FAN_ONDIR},
        {folder, "b", moved, FAN_MOVED_FROM | FAN_ONDIR},
        {folder, "moved", moved, FAN_MOVED_TO | FAN_ONDIR}},
       "/a/moved", ""},
      {"only the old name", {{folder, "b", moved, FAN_MOVED_FROM | FAN_ONDIR}}, "", ""},
      {"moved, then removed with what it held",
       {{folder, "b", moved, FAN_MOVED_FROM | FAN_ONDIR},
        {folder, "moved", moved, FAN_MOVED_TO | FAN_ONDIR},
        {moved, "c", inner, FAN_DELETE | FAN_ONDIR},
        {folder, "moved", moved, FAN_DELETE | FAN_ONDIR}},
       "/a/moved", "/a/moved/c"},
  };
  for (const Case& c : cases) {
    std::unordered_map<std::string, std::string> paths{{folder, "/a"}};
    macfs::nameEventTargets(c.events, paths);
    EXPECT_EQ(paths.count(moved) ? paths[moved] : "", c.named) << c.what;
    EXPECT_EQ(paths.count(inner) ? paths[inner] : "", c.innerNamed) << c.what;
  }
}

// A handle as fanotify reports one: its type, then its bytes.
std::string handleOf(const fs::path& path) {
  alignas(file_handle) char buffer[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* fh = reinterpret_cast<file_handle*>(buffer);
  fh->handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  if (::name_to_handle_at(AT_FDCWD, path.c_str(), fh, &mountId, 0) != 0) return {};
  std::string handle(reinterpret_cast<const char*>(&fh->handle_type), sizeof fh->handle_type);
  handle.append(reinterpret_cast<const char*>(fh->f_handle), fh->handle_bytes);
  return handle;
}

// A file written, then its folder's parent moved, then the folder itself, the second move
// read in a later batch: the batch of the write names its folder where it is after both
// moves, and the write is still recorded where it happened.
TEST(ChangeJournal, AWriteIsRecordedWhereItHappenedThoughItsFolderMovedTwiceOverTwoBatches) {
  using macfs::FanotifyEvent;
  test::LoopVolume volume("ext4");
  SKIP_WITHOUT_JOURNALS(volume);
  fs::create_directories(volume / "own");
  auto journal = macfs::ChangeJournal::start((volume / "own").string(), mountAt(volume.mountPoint()), {},
                                             std::string("/own"), true, nullptr, /*ownReader=*/false);
  ASSERT_TRUE(journal);
  for (const char* folder : {"s/B/0/y", "s/A/0/x"}) fs::create_directories(volume / folder);
  std::ofstream(volume / "s/B/0/y/f0") << "y";
  fs::rename(volume / "s/B", volume / "s/A/0/m87");
  fs::rename(volume / "s/A/0/m87/0", volume / "s/A/0/x/m89");
  auto handle = [&](const char* path) { return handleOf(volume / path); };
  // The kernel's events of these changes, in two batches, as the journal's reader gets them.
  journal->take({{handle("s/A/0/x/m89/y"), "f0", handle("s/A/0/x/m89/y/f0"), FAN_MODIFY},
                 {handle("s"), "B", handle("s/A/0/m87"), FAN_RENAME | FAN_ONDIR, handle("s/A/0"), "m87"}},
                true);
  journal->take({{handle("s/A/0/m87"), "0", handle("s/A/0/x/m89"), FAN_RENAME | FAN_ONDIR, handle("s/A/0/x"), "m89"}},
                true);
  journal->endTurn(true);
  std::vector<std::string> paths;
  for (const JournalRecord& r : journal->recordsBetween(0, UINT64_MAX)) paths.push_back(r.path);
  for (const char* p : {"/s/B/0/y", "/s/A/0/x/m89/y"}) EXPECT_TRUE(has(paths, p)) << p;
}

// Without fanotify the journal watches every folder with inotify, which tells only that
// something changed: a gap at the root, and none for the journal's own writes.
TEST(ChangeJournal, WithoutFanotifyAnyChangeIsAGapAtTheRootAndItsOwnWritesAreNone) {
  test::LoopVolume volume("ext4");
  SKIP_WITHOUT_JOURNALS(volume);
  fs::create_directories(volume / "own/journal");
  auto journal = macfs::ChangeJournal::start((volume / "own/journal").string(), mountAt(volume.mountPoint()), {},
                                             std::string("/own"), /*useFanotify=*/false);
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->watchesWithInotify());
  const uint64_t base = journal->drain();
  fs::create_directories(volume / "a/b");
  std::ofstream(volume / "a/b/f") << "x";
  const uint64_t changed = journal->drain();
  EXPECT_EQ(recorded(*journal, base, macfs::kJournalMustRescan), std::vector<std::string>{"/"});
  EXPECT_TRUE(recorded(*journal, base).empty());
  // Its own records were written meanwhile; they are no change of the volume.
  EXPECT_EQ(journal->drain(), changed);
  EXPECT_EQ(journal->drain(), changed);
}

// The reader names every batch before the next; on a file system that never rests a pass
// that reads until the queue is empty never ends, and the journal could not be stopped.
TEST(ChangeJournal, StopsWhileTheFileSystemIsBusyWithoutPause) {
  test::LoopVolume volume("ext4");
  SKIP_WITHOUT_JOURNALS(volume);
  fs::create_directories(volume / "own");
  auto journal = macfs::ChangeJournal::start((volume / "own").string(), mountAt(volume.mountPoint()), {},
                                             std::string("/own"));
  ASSERT_TRUE(journal);
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&, t] {
      for (unsigned i = 0; writing; ++i) {
        const fs::path dir = volume / ("w" + std::to_string(t)) / std::to_string(i % 256);
        std::error_code ec;
        fs::create_directories(dir, ec);
        std::ofstream(dir / "f") << i;
        fs::remove(dir / "f", ec);
      }
    });
  const uint64_t base = journal->drain();
  // The reader is busy now (a batch's records are each written once: a few hundred folders).
  while (journal->drain() < base + 500) std::this_thread::yield();
  auto stopped = std::async(std::launch::async, [&] { journal.reset(); });
  const bool ended = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  writing = false;
  for (auto& w : writers) w.join();
  EXPECT_TRUE(ended) << "the journal's reader did not stop while the file system was busy";
}

TEST(ChangeJournals, OneJournalPerFileSystemAGapAfterARemountAndIDsThatKeepGrowing) {
  test::LoopVolume volume("ext4");
  SKIP_WITHOUT_JOURNALS(volume);
  test::TempDir support;
  macfs::ChangeJournals journals;
  const auto bound = startWithABindMount(journals, volume, support / "journal");
  ASSERT_FALSE(bound.empty());
  auto whole = journals.forPath(volume.mountPoint().string());
  auto viaBind = journals.forPath(bound.string());
  ASSERT_TRUE(whole && viaBind);
  EXPECT_EQ(whole->journal, viaBind->journal);
  EXPECT_EQ(viaBind->mount.root, "/sub");
  const std::string uuid = whole->journal->uuid();
  EXPECT_TRUE(fs::is_directory(support / "journal" / *macfs::fileSystemUUID(volume.mountPoint().string(), "ext4")));

  std::ofstream(bound / "f") << "x";
  const uint64_t beforeRemount = whole->journal->drain();
  EXPECT_TRUE(has(recorded(*whole->journal, 0), "/sub"));  // the folder of the new file

  // Unmounted and mounted again: whatever happened meanwhile is a gap.
  ASSERT_EQ(ha::test::unmountWhenFree(bound), 0);
  const std::string image = backingFile(mountAt(volume.mountPoint()).source);
  ASSERT_EQ(ha::test::unmountWhenFree(volume.mountPoint()), 0);
  ASSERT_EQ(std::system(("mount -o loop " + image + " " + volume.mountPoint().string()).c_str()), 0);
  ASSERT_EQ(::mount((volume / "sub").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
  // The journals' thread takes up the new mount when it sees the mount table change.
  decltype(journals.forPath("")) again;
  ASSERT_TRUE(test::waitUntil([&] { return bool(again = journals.forPath(volume.mountPoint().string())); }, 30));
  EXPECT_EQ(again->journal->uuid(), uuid);
  EXPECT_EQ(recorded(*again->journal, beforeRemount, macfs::kJournalMustRescan), std::vector<std::string>{"/"});
  std::ofstream(volume / "sub/g") << "x";
  EXPECT_TRUE(has(recorded(*again->journal, beforeRemount), "/sub"));

  // A new start of the journals (an agent restart) continues above every ID given.
  const uint64_t last = again->journal->drain();
  journals.stop();
  macfs::ChangeJournals restarted;
  ASSERT_TRUE(restarted.start((support / "journal").string(), {}, std::set<std::string>{volume.mountPoint().string()}));
  auto after = restarted.forPath(volume.mountPoint().string());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->journal->uuid(), uuid);
  EXPECT_GT(after->journal->drain(), last);
  EXPECT_EQ(recorded(*after->journal, last, macfs::kJournalMustRescan), std::vector<std::string>{"/"});
  restarted.stop();
}

// The kernel gives a gone mount's ID to the next mount, and a loop device keeps its number:
// a file system unmounted and mounted again between two looks at the mounts comes back
// under the same device and mount IDs, and is still a gap.
TEST(ChangeJournals, AMountAgainUnderTheSameNumbersIsAGap) {
  test::LoopVolume volume("ext4");
  SKIP_WITHOUT_JOURNALS(volume);
  test::TempDir support;
  macfs::ChangeJournals journals;
  const auto bound = startWithABindMount(journals, volume, support / "journal", /*followMounts=*/false);
  ASSERT_FALSE(bound.empty());
  auto before = journals.forPath(volume.mountPoint().string());
  ASSERT_TRUE(before);
  const uint64_t beforeRemount = before->journal->drain();

  // Held open, the loop device outlives the unmount and is mounted again as it is.
  const macfs::MountEntry first = mountAt(volume.mountPoint());
  UniqueFd loop(::open(first.source.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(loop);
  ASSERT_EQ(ha::test::unmountWhenFree(bound), 0);
  ASSERT_EQ(ha::test::unmountWhenFree(volume.mountPoint()), 0);
  ASSERT_EQ(::mount(first.source.c_str(), volume.mountPoint().c_str(), "ext4", 0, nullptr), 0);
  ASSERT_EQ(::mount((volume / "sub").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
  loop.reset();
  const macfs::MountEntry second = mountAt(volume.mountPoint());
  EXPECT_EQ(second.device, first.device);
  // Another process mounting meanwhile takes the freed ID; the gap is due all the same.
  if (second.mountID != first.mountID) std::cerr << "the kernel gave the mount a new ID this time\n";
  // Where the kernel has IDs it never reuses, the table names the mount by the one statx gives.
  constexpr unsigned kUniqueMountID = 0x4000;  // STATX_MNT_ID_UNIQUE (6.8), newer than the headers
  struct statx x {};
  if (::statx(AT_FDCWD, volume.mountPoint().c_str(), 0, kUniqueMountID, &x) == 0 && (x.stx_mask & kUniqueMountID)) {
    EXPECT_EQ(second.uniqueID, x.stx_mnt_id);
    EXPECT_NE(second.uniqueID, first.uniqueID);
  }

  auto again = journals.forPath(volume.mountPoint().string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->journal, before->journal);
  EXPECT_EQ(recorded(*again->journal, beforeRemount, macfs::kJournalMustRescan), std::vector<std::string>{"/"});
  journals.refresh();  // a later look finds nothing new
  EXPECT_EQ(recorded(*again->journal, beforeRemount, macfs::kJournalMustRescan), std::vector<std::string>{"/"});
  journals.stop();
}

// Stores of file systems not mounted for the limit go; those of mounted ones, however old
// their last stamp, stay, and are stamped again.
TEST(ChangeJournals, StoresOfVolumesNotSeenForTheLimitAreRemoved) {
  test::LoopVolume volume("ext4");
  SKIP_WITHOUT_JOURNALS(volume);
  test::TempDir support;
  const fs::path root = support / "journal";
  const std::string mounted = *macfs::fileSystemUUID(volume.mountPoint().string(), "ext4");
  const auto now = fs::file_time_type::clock::now();
  const struct {
    std::string name;
    std::chrono::hours age;
    bool kept;
  } stores[] = {
      {"0A1B2C3D-0000-4000-8000-000000000001", std::chrono::hours(24 * 31), false},
      {"0A1B2C3D-0000-4000-8000-000000000002", std::chrono::hours(24 * 29), true},
      {mounted, std::chrono::hours(24 * 90), true},
  };
  for (const auto& s : stores) {
    fs::create_directories(root / s.name);
    std::ofstream(root / s.name / "header") << "x";
    fs::last_write_time(root / s.name, now - s.age);
  }
  macfs::ChangeJournals journals;
  ASSERT_TRUE(journals.start(root.string(), {}, std::set<std::string>{volume.mountPoint().string()}, false));
  for (const auto& s : stores) EXPECT_EQ(fs::exists(root / s.name), s.kept) << s.name;
  EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(root / mounted), std::chrono::hours(1));
  journals.stop();
}

size_t threadsOfTheProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// One thread reads the events of every journal (and follows the mounts): a thread per file
// system would be a hundred threads on a machine with a hundred mounts.
TEST(ChangeJournals, OneThreadReadsTheJournalsOfEveryVolume) {
  test::LoopVolume first("ext4"), second("ext4");
  SKIP_WITHOUT_JOURNALS(first);
  ASSERT_TRUE(second.ready());
  test::TempDir support;
  const size_t before = threadsOfTheProcess();
  macfs::ChangeJournals journals;
  ASSERT_TRUE(journals.start((support / "journal").string(), {},
                             std::set<std::string>{first.mountPoint().string(), second.mountPoint().string()}));
  ASSERT_EQ(journals.count(), 2u);
  EXPECT_EQ(threadsOfTheProcess(), before + 1);
  for (const test::LoopVolume* volume : {&first, &second}) {
    auto journal = journals.forPath(volume->mountPoint().string())->journal;
    fs::create_directory(*volume / "seen");
    // Read by the shared thread, without a drain by the caller.
    bool recorded = false;
    for (int i = 0; i < 600 && !recorded; ++i) {
      for (const JournalRecord& r : journal->recordsBetween(0, UINT64_MAX)) recorded = recorded || (r.path == "/" && r.flags == 0);
      if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(recorded) << volume->mountPoint();
  }
  journals.stop();
}

TEST(ChangeJournals, BtrfsSubvolumesShareTheirFileSystemsJournal) {
  test::LoopVolume volume("btrfs");
  SKIP_WITHOUT_JOURNALS(volume);
  ASSERT_EQ(std::system(("btrfs -q subvolume create " + (volume / "vol1").string() + " >/dev/null").c_str()), 0);
  test::TempDir support, at;
  const std::string source = mountAt(volume.mountPoint()).source;
  ASSERT_EQ(std::system(("mount -o subvol=vol1 " + source + " " + at.path().string()).c_str()), 0);
  macfs::ChangeJournals journals;
  ASSERT_TRUE(journals.start((support / "journal").string(), {}, std::set<std::string>{volume.mountPoint().string()}));
  auto top = journals.forPath(volume.mountPoint().string());
  auto sub = journals.forPath(at.path().string());
  ASSERT_TRUE(top && sub);
  EXPECT_EQ(top->journal, sub->journal);
  EXPECT_EQ(sub->mount.root, "/vol1");
  const uint64_t base = sub->journal->drain();
  std::ofstream(at / "f") << "x";
  EXPECT_TRUE(has(recorded(*sub->journal, base), "/vol1"));
  journals.stop();
  ::umount2(at.path().c_str(), MNT_DETACH);
}

// Volumes whose changes are not the client's to follow get no journal, and no store: an
// ext4 image mounted read-only (it never changes), and a copy of a journaled volume mounted
// beside it (as a snapshot is: the same UUID, another device), which neither takes the
// volume's journal nor shares it. The journaled volume keeps its journal.
TEST(ChangeJournals, ReadOnlyImagesAndCopiesOfAJournaledVolumeGetNoJournal) {
  test::LoopVolume volume("ext4"), readOnly("ext4");
  SKIP_WITHOUT_JOURNALS(volume);
  ASSERT_TRUE(readOnly.ready());
  const std::string uuid = *macfs::fileSystemUUID(volume.mountPoint().string(), "ext4");
  const std::string readOnlyUuid = *macfs::fileSystemUUID(readOnly.mountPoint().string(), "ext4");
  const std::string readOnlyImage = backingFile(mountAt(readOnly.mountPoint()).source);
  ASSERT_EQ(ha::test::unmountWhenFree(readOnly.mountPoint()), 0);
  ASSERT_EQ(std::system(("mount -o loop,ro " + readOnlyImage + " " + readOnly.mountPoint().string()).c_str()), 0);
  test::TempDir support, copyAt;
  const fs::path root = support / "journal";
  const std::string copyImage = (copyAt / "image").string();
  const fs::path copyPoint = copyAt / "volume";
  macfs::ChangeJournals journals;
  ASSERT_TRUE(journals.start(root.string(), {},
                             std::set<std::string>{volume.mountPoint().string(), readOnly.mountPoint().string(),
                                                   copyPoint.string()},
                             /*followMounts=*/false));
  auto journaled = journals.forPath(volume.mountPoint().string());
  ASSERT_TRUE(journaled && journaled->journal);
  EXPECT_FALSE(journals.forPath(readOnly.mountPoint().string()) &&
               journals.forPath(readOnly.mountPoint().string())->journal)
      << "a read-only image has a journal";
  EXPECT_FALSE(fs::exists(root / readOnlyUuid));

  // The copy, mounted after the volume's journal started.
  ::sync();
  fs::copy_file(backingFile(mountAt(volume.mountPoint()).source), copyImage);
  fs::create_directory(copyPoint);
  ASSERT_EQ(std::system(("mount -o loop " + copyImage + " " + copyPoint.string()).c_str()), 0);
  ASSERT_EQ(*macfs::fileSystemUUID(copyPoint.string(), "ext4"), uuid);
  journals.refresh();
  auto ofCopy = journals.forPath(copyPoint.string());
  EXPECT_FALSE(ofCopy && ofCopy->journal) << "the copy has a journal";
  EXPECT_EQ(journals.count(), 1u);
  auto still = journals.forPath(volume.mountPoint().string());
  ASSERT_TRUE(still && still->journal);
  EXPECT_EQ(still->journal, journaled->journal);
  EXPECT_EQ(still->journal->device(), mountAt(volume.mountPoint()).device) << "the copy took the volume's journal";
  journals.stop();
  std::system(("umount -d " + copyPoint.string() + " >/dev/null 2>&1").c_str());
}

}  // namespace
