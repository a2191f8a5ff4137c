// labels: integration
// halvo-disktool info -plist against the system's own account of each device: blkid -p
// (UUID, LABEL, PTTYPE) and findmnt -J (the mount), on ext4, xfs and btrfs file systems
// filling a loop device, and on GPT and MBR disks with partitions. Every device is asked
// for by its /dev node, its kernel name and its UUID in both cases, and each answer must be
// the same dictionary. Names that are no block device answer exit status 1. An open LUKS
// volume tells the loop disk beneath it (where a device mapper can open one).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>

#include "base/plist.h"
#include "support/loop_disk.h"
#include "support/loop_volume.h"
#include "support/test_paths.h"

namespace {

using ha::Value;
using ha::test::commandOutput;
using ha::test::LoopDisk;

struct ToolRun {
  int status = -1;
  std::string output;
};

ToolRun disktool(const std::string& id) {
  ToolRun r;
  if (FILE* p = ::popen((std::string(HA_DISK_TOOL) + " info -plist '" + id + "' 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    const int w = ::pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  }
  return r;
}

std::map<std::string, std::string> blkid(const std::string& name) {
  std::map<std::string, std::string> tags;
  std::istringstream in(commandOutput("blkid -p -o export /dev/" + name));
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) tags[line.substr(0, eq)] = line.substr(eq + 1);
  return tags;
}

// The first mount findmnt reports for the device, "" for none.
std::string findmntTarget(const std::string& name) {
  const std::string json = commandOutput("findmnt -J -o TARGET --source /dev/" + name);
  std::smatch m;
  return std::regex_search(json, m, std::regex("\"target\":\\s*\"([^\"]*)\"")) ? m[1].str() : "";
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}

// What the tool must answer for `name` on the whole disk `disk`, from the oracles.
Value expected(const std::string& name, const std::string& disk) {
  auto tags = blkid(name);
  const std::string mountPoint = findmntTarget(name);
  std::string volumeName = tags["LABEL"];
  if (volumeName.empty() && !mountPoint.empty()) volumeName = mountPoint.substr(mountPoint.rfind('/') + 1);
  Value d = Value::dictionary({{"DeviceIdentifier", Value(name)},
                               {"DeviceNode", Value("/dev/" + name)},
                               {"MountPoint", Value(mountPoint)},
                               {"VolumeName", Value(volumeName)},
                               {"WholeDisk", Value::boolean(name == disk)},
                               {"ParentWholeDisk", Value(disk)}});
  if (!tags["UUID"].empty()) d.set("VolumeUUID", Value(upper(tags["UUID"])));
  static const std::map<std::string, std::string> kSchemes{{"gpt", "GUID_partition_scheme"},
                                                           {"dos", "FDisk_partition_scheme"}};
  if (name == disk && kSchemes.count(tags["PTTYPE"])) d.set("Content", Value(kSchemes.at(tags["PTTYPE"])));
  return d;
}

std::string describe(const Value& v) {
  auto xml = ha::writePropertyList(v, ha::PlistFormat::XML);
  return xml ? std::string(xml->begin(), xml->end()) : "?";
}

// Asks for `name` every way it can be named; each answer must be the oracles' dictionary.
void expectToolAgrees(const std::string& name, const std::string& disk) {
  SCOPED_TRACE(name);
  const Value want = expected(name, disk);
  std::vector<std::string> ids{"/dev/" + name, name};
  if (const Value* uuid = want.find("VolumeUUID")) {
    std::string lower = uuid->stringValue();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    ids.insert(ids.end(), {uuid->stringValue(), lower});
  }
  for (const auto& id : ids) {
    const ToolRun r = disktool(id);
    ASSERT_EQ(r.status, 0) << id;
    auto got = ha::parsePropertyList(std::span(reinterpret_cast<const uint8_t*>(r.output.data()), r.output.size()));
    ASSERT_TRUE(got) << id << ": " << r.output;
    EXPECT_EQ(describe(*got), describe(want)) << id;
  }
}

TEST(DiskTool, FileSystemsFillingALoopDeviceMountedOrNot) {
  HA_REQUIRE_ROOT();
  struct Case {
    const char* type;
    uintmax_t bytes;
    const char* label;
    bool mounted;
  };
  const Case cases[] = {
      {"ext4", 32 << 20, "Ledger", true},  // labelled and mounted
      {"xfs", 300 << 20, "Archive", false},  // labelled, not mounted: MountPoint ""
      {"btrfs", 300 << 20, "", true},      // no label: the name is the mount's last component
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    LoopDisk disk(c.bytes, "");
    ASSERT_TRUE(disk.ready());
    ASSERT_TRUE(LoopDisk::format(disk.disk(), c.type, c.label));
    if (c.mounted) {
      ASSERT_FALSE(disk.mount(disk.disk()).empty());
    }
    expectToolAgrees(disk.disk(), disk.disk());
  }
}

TEST(DiskTool, PartitionedDisksTellTheirSchemeAndTheirPartitionsTheirDisk) {
  HA_REQUIRE_ROOT();
  for (const char* label : {"gpt", "dos"}) {
    SCOPED_TRACE(label);
    LoopDisk disk(64 << 20, std::string("label: ") + label + "\\n,24M,L\\n,,L\\n");
    ASSERT_TRUE(disk.ready());
    const std::string first = disk.partition(1), second = disk.partition(2);
    ASSERT_TRUE(LoopDisk::format(first, "ext4", "First"));
    ASSERT_TRUE(LoopDisk::format(second, "ext4", ""));
    ASSERT_FALSE(disk.mount(second).empty());
    EXPECT_EQ(blkid(disk.disk())["PTTYPE"], label);
    expectToolAgrees(disk.disk(), disk.disk());
    expectToolAgrees(first, disk.disk());
    expectToolAgrees(second, disk.disk());
  }
}

// exFAT's boot sector ends in the signature of a DOS table, and blkid -p calls the disk "dos";
// with no partition entry there is no table, so no scheme (lsblk says the same).
TEST(DiskTool, AnUnpartitionedExfatDiskHasNoScheme) {
  HA_REQUIRE_ROOT();
  LoopDisk disk(64 << 20, "");
  ASSERT_TRUE(disk.ready());
  ASSERT_TRUE(LoopDisk::format(disk.disk(), "exfat", "Camera"));
  const ToolRun r = disktool(disk.disk());
  ASSERT_EQ(r.status, 0);
  auto got = ha::parsePropertyList(std::span(reinterpret_cast<const uint8_t*>(r.output.data()), r.output.size()));
  ASSERT_TRUE(got) << r.output;
  EXPECT_EQ(got->find("Content"), nullptr) << describe(*got);
  ASSERT_NE(got->find("VolumeName"), nullptr);
  EXPECT_EQ(got->find("VolumeName")->stringValue(), "Camera");
}

TEST(DiskTool, NamesOfNoBlockDeviceExitWithOne) {
  for (const char* id : {"5E0C4A52-0000-4000-8000-00000000ABCD", "/dev/null", "/dev/no-such-disk", "no-such-disk",
                         "../loop0", ".", ""}) {
    const ToolRun r = disktool(id);
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_EQ(r.output, "") << id;
  }
  for (const char* usage : {"", "info", "info -plist", "list -plist sda"}) {
    FILE* p = ::popen((std::string(HA_DISK_TOOL) + " " + usage + " 2>/dev/null").c_str(), "r");
    ASSERT_TRUE(p);
    const int w = ::pclose(p);
    EXPECT_EQ(WEXITSTATUS(w), 1) << usage;
  }
}

TEST(DiskTool, AnOpenEncryptedVolumeTellsTheDiskBeneathIt) {
  HA_REQUIRE_ROOT();
  const int control = ::open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
  if (control < 0)
    GTEST_SKIP() << "no device mapper in this kernel (/dev/mapper/control cannot be opened): a LUKS container "
                    "cannot be opened, so its mapping cannot be asked for";
  ::close(control);
  LoopDisk disk(32 << 20, "");
  ASSERT_TRUE(disk.ready());
  const std::string mapping = "halvo-disktool-test-" + disk.disk();
  ASSERT_TRUE(LoopDisk::formatEncrypted(disk.disk(), "sesame"));
  ASSERT_TRUE(LoopDisk::run("printf sesame | cryptsetup open --key-file=- /dev/" + disk.disk() + " " + mapping));
  const std::string dm = std::filesystem::canonical("/dev/mapper/" + mapping).filename().string();
  EXPECT_TRUE(LoopDisk::format(dm, "ext4", "Vault"));
  expectToolAgrees(dm, disk.disk());
  LoopDisk::run("cryptsetup close " + mapping);
}

}  // namespace
