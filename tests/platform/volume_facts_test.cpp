// labels: integration
// Volume facts on loop-mounted ext4, xfs and btrfs images against findmnt, blkid -p and
// sysfs: the mount, the device and its disk, label and UUIDs; the boot volume, whose disk
// this process may not read, keeps its label unknown; and the kinds of file-system types.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/volume_facts.h"
#include "support/loop_volume.h"

namespace {

using ha::VolumeTypeKind;

// Runs a command through the shell and returns what it printed, without trailing newlines. The
// exit status is dropped, so a command that fails or cannot start looks like one that printed
// nothing.
std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t n = ::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    ::pclose(pipe);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Tags of a device as blkid probes them from the disk itself. Each line is split at its first '=',
// so a value may hold more of them. A device that cannot be read gives an empty map.
std::map<std::string, std::string> blkid(const std::string& device) {
  std::map<std::string, std::string> tags;
  std::istringstream in(output("blkid -p -o export " + device + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) tags[line.substr(0, eq)] = line.substr(eq + 1);
  return tags;
}

// A file that is missing or empty gives "", so a comparison with "1" is then false.
std::string firstLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(VolumeTypeKinds, DiskNetworkFuseAndEverythingElse) {
  // The prefix alone does not decide: fuse.sshfs counts as Network while fuse.gvfsd-fuse stays
  // Fuse, and fusectl is Pseudo although its name begins with "fuse".
  const std::pair<const char*, VolumeTypeKind> cases[] = {
      {"ext4", VolumeTypeKind::Disk},        {"btrfs", VolumeTypeKind::Disk},     {"vfat", VolumeTypeKind::Disk},
      {"nfs4", VolumeTypeKind::Network},     {"cifs", VolumeTypeKind::Network},   {"smb3", VolumeTypeKind::Network},
      {"fuse.sshfs", VolumeTypeKind::Network}, {"fuse.gvfsd-fuse", VolumeTypeKind::Fuse}, {"fuse", VolumeTypeKind::Fuse},
      {"tmpfs", VolumeTypeKind::Pseudo},     {"overlay", VolumeTypeKind::Pseudo}, {"autofs", VolumeTypeKind::Pseudo},
      {"proc", VolumeTypeKind::Pseudo},      {"fusectl", VolumeTypeKind::Pseudo},
  };
  for (const auto& [type, kind] : cases) EXPECT_EQ(ha::volumeTypeKind(type), kind) << type;
}

TEST(VolumeFacts, LoopImagesAgreeWithFindmntBlkidAndSysfs) {
  HA_REQUIRE_ROOT();
  for (const char* type : {"ext4", "xfs", "btrfs"}) {
    SCOPED_TRACE(type);
    ha::test::LoopVolume volume(type);
    ASSERT_TRUE(volume.ready());
    const std::string mp = volume.mountPoint().string();
    // Only btrfs is given a label, through its mount point; ext4 and xfs go on to check the name a
    // volume gets without this step.
    const bool labelled = std::string(type) == "btrfs";
    if (labelled) {
      ASSERT_EQ(std::system(("btrfs filesystem label " + mp + " Ledger").c_str()), 0);
    }
    // The temporary stream closes at the end of the statement, so the file exists before the
    // lookup, which must find the mount from a path below it.
    std::ofstream(volume / "file") << "x";

    auto r = ha::volumeFactsForPath((volume / "file").string());
    ASSERT_TRUE(r.facts) << r.error;
    const auto& f = *r.facts;
    // Raw findmnt output without a header is one line with single spaces between the columns, the
    // same form as the joined string.
    EXPECT_EQ(f.mountPoint + " " + f.source + " " + f.fsType,
              output("findmnt -n -r -o TARGET,SOURCE,FSTYPE -M " + mp));
    EXPECT_EQ(f.root, "/");
    ASSERT_TRUE(f.blockDevice);
    // Dropping the five characters of "/dev/" turns "/dev/loop3" into "loop3", the name sysfs
    // uses.
    const std::string device = f.source.substr(5);  // "loopN"
    EXPECT_EQ(f.blockDevice->name, device);
    EXPECT_EQ(f.blockDevice->wholeDisk, device);
    EXPECT_EQ(f.blockDevice->bus, "loop");
    EXPECT_EQ(f.blockDevice->removable, firstLine("/sys/block/" + device + "/removable") == "1");
    auto tags = blkid(f.source);
    // A tag blkid did not report reads as "" from the map, so a missing value on both sides
    // compares equal.
    EXPECT_EQ(f.fsUUID.value_or(""), tags["UUID"]);
    EXPECT_EQ(f.blockDevice->label.value_or(""), tags["LABEL"]);
    EXPECT_EQ(f.blockDevice->partUUID.value_or(""), tags["PART_ENTRY_UUID"]);
    EXPECT_EQ(f.volumeName(), labelled ? "Ledger" : "volume");
    // A loop device turns as the disk under its backing file does.
    struct stat backing {};
    // st_dev of the backing file is the number of the device whose file system holds the image.
    ASSERT_EQ(::stat(firstLine("/sys/block/" + device + "/loop/backing_file").c_str(), &backing), 0);
    // PKNAME is the parent of that device, so a partition such as sda1 gives sda; it is empty for
    // a device without a parent, which is then asked for its own name.
    const std::string under = output("lsblk -n -d -o PKNAME /dev/block/" + std::to_string(major(backing.st_dev)) + ":" +
                                     std::to_string(minor(backing.st_dev)) + " 2>/dev/null");
    const std::string disk = under.empty() ? output("lsblk -n -d -o KNAME /dev/block/" +
                                                    std::to_string(major(backing.st_dev)) + ":" +
                                                    std::to_string(minor(backing.st_dev)) + " 2>/dev/null")
                                           : under;
    // Both answers are empty when the image lies on a file system with no block device of that
    // number, such as tmpfs; there is then nothing to compare.
    if (!disk.empty()) {
      EXPECT_EQ(f.blockDevice->rotational, firstLine("/sys/block/" + disk + "/queue/rotational") == "1");
    }
  }
}

TEST(VolumeFacts, ABootDiskThatCannotBeReadKeepsItsLabelUnknown) {
  auto r = ha::volumeFactsForPath("/");
  ASSERT_TRUE(r.facts) << r.error;
  EXPECT_EQ(r.facts->mountPoint, "/");
  // A TYPE tag means blkid could read the disk, and a source outside /dev/ has no disk to probe;
  // the expectations below hold in neither case.
  if (!r.facts->source.starts_with("/dev/") || blkid(r.facts->source).count("TYPE"))
    GTEST_SKIP() << "this machine's boot disk can be read";
  ASSERT_TRUE(r.facts->blockDevice);
  // Unknown has to be an absent value, not an empty string, and volumeName() must not put another
  // name in its place.
  EXPECT_FALSE(r.facts->blockDevice->label);
  EXPECT_FALSE(r.facts->blockDevice->partUUID);
  EXPECT_EQ(r.facts->volumeName(), std::nullopt);
  EXPECT_EQ(ha::volumeFactsForPath("/no/such/path").error, ENOENT);
}

}  // namespace
