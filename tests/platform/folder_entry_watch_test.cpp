// labels: unit
// The watch on one entry of a folder: a folder made after the watch was first tried, files
// renamed in beside others, and the folder removed and made again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/folder_entry_watch.h"
#include "support/temp_dir.h"
#include "support/temp_root.h"

namespace ha::test {
namespace {

namespace fs = std::filesystem;

// Whether the watch reports its entry; waits for the first event (generously: the events
// of the steps before were all consumed).
bool reports(FolderEntryWatch& watch) {
  pollfd p{watch.fd(), POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return false;
  usleep(20000);  // the rest of the burst
  return watch.consume();
}

bool quiet(FolderEntryWatch& watch) {
  pollfd p{watch.fd(), POLLIN, 0};
  return poll(&p, 1, 100) == 0 || !watch.consume();
}

void renameIn(const fs::path& folder, const std::string& name) {
  writeTextFile((folder / (name + ".tmp")).string(), "x");
  fs::rename(folder / (name + ".tmp"), folder / name);
}

TEST(FolderEntryWatchTest, ReportsItsEntryOnlyAndFollowsTheFolderComingAndGoing) {
  TempDir dir;
  fs::path folder = dir / "support";
  FolderEntryWatch watch(folder.string(), ".ha_running_status");
  ASSERT_GE(watch.fd(), 0);
  EXPECT_FALSE(watch.arm());  // no folder yet

  fs::create_directory(folder);
  ASSERT_TRUE(watch.arm());
  renameIn(folder, ".ha_running_status");
  EXPECT_TRUE(reports(watch));
  renameIn(folder, ".ha_running_port");
  EXPECT_TRUE(quiet(watch));
  renameIn(folder, ".ha_running_status");  // replaced again: the folder's watch still holds
  EXPECT_TRUE(reports(watch));
  fs::remove(folder / ".ha_running_status");
  EXPECT_TRUE(reports(watch));

  fs::remove_all(folder);
  EXPECT_TRUE(reports(watch));
  EXPECT_FALSE(watch.armed());
  EXPECT_FALSE(watch.arm());
  fs::create_directory(folder);
  ASSERT_TRUE(watch.arm());
  renameIn(folder, ".ha_running_status");
  EXPECT_TRUE(reports(watch));
}

}  // namespace
}  // namespace ha::test
