// labels: integration
// The case test on real volumes: ext4 tells names apart by case (1); exFAT, mounted through
// FUSE (mkfs.exfat, mount.exfat-fuse), folds them (0) although FUSE gives the other-case
// name an inode of its own; a folder whose names have no letters is probed with a file
// that is removed again; a read-only folder that needs a probe cannot tell (-1).
#include "filemanager/macfs/case_sensitivity_probe.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/loop_disk.h"
#include "support/loop_volume.h"

namespace {

using ha::test::LoopDisk;
namespace fs = std::filesystem;

std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// A disk of the given type mounted in the test's folder: ext4 by the kernel, exFAT by FUSE.
struct MountedDisk {
  LoopDisk disk{64 << 20, ""};
  std::string at;
  explicit MountedDisk(const std::string& type) {
    if (!disk.ready() || !LoopDisk::format(disk.disk(), type, "")) return;
    if (type == "exfat") {
      const std::string folder = (disk.dir() / "fuse").string();
      fs::create_directory(folder);
      if (LoopDisk::run("mount.exfat-fuse /dev/" + disk.disk() + " " + folder)) at = folder;
    } else {
      at = disk.mount(disk.disk());
    }
  }
  ~MountedDisk() {
    if (!at.empty() && at.ends_with("/fuse")) ::umount2(at.c_str(), MNT_DETACH);
  }
};

TEST(CaseSensitivityProbe, Ext4AndExFatOverFuseWithNamesAndWithoutLetters) {
  HA_REQUIRE_ROOT();
  struct Case {
    const char* type;
    std::vector<std::string> files;
    int32_t want;
  };
  const Case cases[] = {
      {"ext4", {"Report.txt"}, 1},
      {"ext4", {"report", "REPORT"}, 1},  // both cases listed: two items
      {"ext4", {"2024", "__", "1-2"}, 1},  // no letters: the probe decides
      {"exfat", {"Report.txt"}, 0},
      {"exfat", {"2024", "__"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.files.front());
    MountedDisk volume(c.type);
    ASSERT_FALSE(volume.at.empty());
    const fs::path folder = fs::path(volume.at) / "folder";
    fs::create_directory(folder);
    for (const auto& f : c.files) std::ofstream(folder / f) << "x";
    const auto before = names(folder);
    EXPECT_EQ(ha::macfs::testCaseSensitivityAtPath(folder.string()), c.want);
    EXPECT_EQ(names(folder), before) << "the probe file stays behind";
  }
}

TEST(CaseSensitivityProbe, FoldersThatCannotTell) {
  HA_REQUIRE_ROOT();
  MountedDisk volume("ext4");
  ASSERT_FALSE(volume.at.empty());
  const fs::path folder = fs::path(volume.at) / "digits";
  fs::create_directory(folder);
  std::ofstream(folder / "0001") << "x";
  ASSERT_EQ(::mount(nullptr, volume.at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  EXPECT_EQ(ha::macfs::testCaseSensitivityAtPath(folder.string()), -1);  // read-only, a probe is needed
  EXPECT_EQ(ha::macfs::testCaseSensitivityAtPath(volume.at), 1);         // "lost+found" decides, no probe
  EXPECT_EQ(ha::macfs::testCaseSensitivityAtPath((folder / "0001").string()), -1);  // not a folder
  EXPECT_EQ(ha::macfs::testCaseSensitivityAtPath((folder / "missing").string()), -1);
  ASSERT_EQ(::mount(nullptr, volume.at.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
}

}  // namespace
