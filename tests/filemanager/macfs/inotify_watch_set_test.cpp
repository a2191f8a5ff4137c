// labels: unit
// The Linux watch set on a folder of /tmp: one kernel watch for the observers of one item,
// counted, and events the kernel dropped reported as a change of every watch.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "filemanager/macfs/inotify_watch_set.h"
#include "support/temp_dir.h"

using namespace ha;

namespace {

TEST(InotifyWatchSet, WatchesOfOneItemShareOneKernelWatchUntilTheLastEnds) {
  test::TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto set = macfs::InotifyWatchSet::open(false, false);
  ASSERT_TRUE(set);
  auto a = set->watchItem((dir / "file").string());
  auto b = set->watchItem((dir / "file").string());
  ASSERT_TRUE(a && b && *a != *b);
  EXPECT_EQ(set->kernelWatches(), 1u);
  set->unwatch(*a);
  EXPECT_EQ(set->kernelWatches(), 1u);
  std::ofstream(dir / "file", std::ios::app) << "more";
  const auto report = set->drain();
  EXPECT_EQ(report.itemNotes.count(*a), 0u);
  EXPECT_EQ(report.itemNotes.at(*b), macfs::kNoteWrite | macfs::kNoteExtend);
  set->unwatch(*b);
  EXPECT_EQ(set->kernelWatches(), 0u);
  EXPECT_FALSE(set->watchItem((dir / "missing").string()));
}

// A deep observer's folder: its tree watch places the kernel watch, its item watch joins it
// and still measures the folder's own changes.
TEST(InotifyWatchSet, AnItemWatchJoiningATreesKernelWatchTellsItsOwnChanges) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "tree/sub");
  for (bool mayOpenByHandle : {false, true}) {
    SCOPED_TRACE(mayOpenByHandle);
    auto set = macfs::InotifyWatchSet::open(false, mayOpenByHandle);
    auto tree = set->watchTree((dir / "tree").string());
    auto item = set->watchItem((dir / "tree").string());
    ASSERT_TRUE(tree && item);
    EXPECT_EQ(set->kernelWatches(), 2u);  // the folder and its subfolder
    ASSERT_EQ(::chmod((dir / "tree").c_str(), 0700), 0);
    std::ofstream(dir / "tree/sub/file") << "x";
    const auto report = set->drain();
    EXPECT_EQ(report.itemNotes.at(*item), macfs::kNoteAttrib);
    EXPECT_TRUE(report.changedTrees.count(*tree));
  }
}

TEST(InotifyWatchSet, DroppedEventsReadAsAChangeOfEveryWatch) {
  int limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 100000) GTEST_SKIP() << "queue limit " << limit << " too large to fill here";
  test::TempDir dir;
  std::filesystem::create_directory(dir / "busy");
  std::filesystem::create_directory(dir / "quiet");
  std::ofstream(dir / "still") << "x";
  auto set = macfs::InotifyWatchSet::open(false, false);
  auto busy = set->watchItem((dir / "busy").string());
  auto still = set->watchItem((dir / "still").string());
  auto tree = set->watchTree((dir / "quiet").string());
  ASSERT_TRUE(busy && still && tree);
  for (int i = 0; i <= limit; ++i) {
    const int fd = ::open((dir / "busy" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const auto report = set->drain();
  EXPECT_EQ(report.itemNotes.at(*still), macfs::kNoteWrite);
  EXPECT_TRUE(report.changedTrees.count(*tree));
}

}  // namespace
