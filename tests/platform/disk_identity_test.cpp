// labels: unit
// The whole disk beneath a block device, read from a sysfs tree laid out as the kernel lays
// it out (partitions inside their disk's folder, device-mapper devices with their
// underlying devices under "slaves"), under a test system root.
#include "platform/disk_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/system_paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HALVOAGENT_SYSROOT", root_.path().c_str(), 1);
    ha::SystemPaths::reload();
    fs::create_directories(root_ / "sys/class/block");
  }
  void TearDown() override {
    ::unsetenv("HALVOAGENT_SYSROOT");
    ha::SystemPaths::reload();
  }
  // A device folder under devices/ ("sda" or "sda/sda2"), listed in class/block.
  fs::path device(const std::string& at, bool partition) {
    const fs::path folder = root_ / "sys/devices" / at;
    fs::create_directories(folder);
    std::ofstream(folder / "dev") << "8:0\n";
    if (partition) std::ofstream(folder / "partition") << "1\n";
    fs::create_directory_symlink(folder, root_ / "sys/class/block" / folder.filename());
    return folder;
  }
  // A device-mapper device over `below` (a folder made by device()).
  fs::path mapping(const std::string& name, const fs::path& below) {
    const fs::path folder = device("virtual/" + name, false);
    fs::create_directories(folder / "dm");
    fs::create_directories(folder / "slaves");
    fs::create_directory_symlink(below, folder / "slaves" / below.filename());
    return folder;
  }
  ha::test::TempDir root_;
};

TEST_F(FakeSysfs, PartitionsAndMappingsLeadToTheirWholeDisk) {
  for (const char* disk : {"sda", "nvme0n1", "mmcblk0", "loop0", "loop3"}) device(disk, false);
  device("sda/sda2", true);
  device("nvme0n1/nvme0n1p2", true);
  device("mmcblk0/mmcblk0p1", true);
  device("loop0/loop0p1", true);
  const fs::path crypt = mapping("dm-0", device("loop3/loop3p1", true));
  mapping("dm-1", crypt);  // a mapping over a mapping
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"sda2", "sda"},       {"nvme0n1p2", "nvme0n1"}, {"mmcblk0p1", "mmcblk0"}, {"loop0p1", "loop0"},
      {"dm-0", "loop3"},     {"dm-1", "loop3"},        {"sda", "sda"},           {"loop3", "loop3"},
      {"sdz", std::nullopt}, {"../sda", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, disk] : cases) EXPECT_EQ(ha::parentWholeDiskOf(name), disk) << name;
}

}  // namespace
