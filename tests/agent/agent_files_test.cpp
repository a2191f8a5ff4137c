// labels: unit
// The agent's own files: the port file, the support folder's modes and drop folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/port_file.h"
#include "agent/support_folder.h"
#include "base/plist.h"
#include "support/temp_dir.h"
#include "support/temp_root.h"

namespace {

// Uses lstat, so a symbolic link gives its own mode and not its target's. The mask drops the file
// type but keeps the sticky bit, which the 01777 check needs. A failed lstat gives 0, which
// matches none of the modes expected here.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0;
}

TEST(PortFile, WrittenAsBareDecimalText0644AndRemovedForZero) {
  ha::test::TempDir dir;
  ASSERT_TRUE(ha::writePortNumberSemaphore(dir.path(), 49160));
  std::string path = dir.path().string() + "/.ha_running_port";
  EXPECT_EQ(ha::test::readTextFile(path), "49160");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(ha::readPortNumberSemaphore(dir.path()), 49160);
  // Port 0 means no file at all, not a file holding "0".
  ASSERT_TRUE(ha::writePortNumberSemaphore(dir.path(), 0));
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_TRUE(ha::writePortNumberSemaphore(dir.path(), 0));  // nothing to remove is fine
}

TEST(PortFile, ReadsTheLeadingNumberAndZeroForAnythingElse) {
  ha::test::TempDir dir;
  std::string path = dir.path().string() + "/.ha_running_port";
  // Leading blanks are skipped and reading stops at the first non-digit, so " 8080x" gives 8080.
  // 99999999999 exceeds INT32_MAX (2147483647) and must come back as that limit, not wrapped.
  const std::pair<const char*, int32_t> cases[] = {{"548", 548}, {"548\n", 548}, {" 8080x", 8080},          {"abc", 0},
                                                   {"", 0},      {"12ab", 12},   {"99999999999", INT32_MAX}};
  for (auto [text, port] : cases) {
    ha::test::writeTextFile(path, text);
    EXPECT_EQ(ha::readPortNumberSemaphore(dir.path()), port) << text;
  }
  ::unlink(path.c_str());
  // A missing file reads as 0, just as an empty one does.
  EXPECT_EQ(ha::readPortNumberSemaphore(dir.path()), 0);
}

TEST(SupportFolder, RootFolder0755AndStickyDropFolder) {
  ha::test::TempDir dir;
  std::string folder = dir.path().string() + "/support";
  ASSERT_TRUE(ha::prepareSupportFolder(folder));
  EXPECT_EQ(modeOf(folder), 0755u);
  EXPECT_EQ(modeOf(ha::monitorDropFolder(folder)), 01777u);
}

TEST(SupportFolder, DropFolderReadsOnlySmallRegularFiles) {
  ha::test::TempDir dir;
  std::string folder = dir.path().string() + "/support";
  ASSERT_TRUE(ha::prepareSupportFolder(folder));
  std::string drop = ha::monitorDropFolder(folder);
  ha::test::writeTextFile(drop + "/icon", "ICON");
  // A readable 6-byte file, well under the cap of 64 used below, so neither size nor absence can
  // explain why the link to it is refused.
  ha::test::writeTextFile(dir.path().string() + "/secret", "SECRET");
  ASSERT_EQ(::symlink((dir.path().string() + "/secret").c_str(), (drop + "/link").c_str()), 0);
  // Nothing ever writes to this pipe: a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((drop + "/fifo").c_str(), 0666), 0);

  auto icon = ha::readMonitorFile(folder, "icon", 16);
  ASSERT_TRUE(icon);
  EXPECT_EQ(std::string(icon->begin(), icon->end()), "ICON");
  // "ICON" is 4 bytes: with a cap of 3 the answer is nothing, not the first 3 bytes.
  EXPECT_FALSE(ha::readMonitorFile(folder, "icon", 3)) << "over the cap";
  EXPECT_FALSE(ha::readMonitorFile(folder, "link", 64)) << "symbolic link";
  EXPECT_FALSE(ha::readMonitorFile(folder, "fifo", 64)) << "not a regular file";
  EXPECT_FALSE(ha::readMonitorFile(folder, "../../secret", 64)) << "outside the drop folder";
  EXPECT_FALSE(ha::readMonitorFile(folder, "missing", 64));
}

}  // namespace
