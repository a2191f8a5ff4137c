// labels: unit
// What lies beneath a block device, read from a sysfs tree made in a temporary system root:
// dm-crypt over a loop device (no device mapper runs here), a plain loop device, a
// partition, a disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/block_device_stack.h"
#include "platform/system_paths.h"
#include "support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using ha::test::writeTextFile;

// root is a member and so exists before the constructor body runs; reload() then makes SystemPaths
// read its paths again with the temporary root in place.
struct FakeSysfs : ::testing::Test {
  ha::test::TempRoot root;
  FakeSysfs() { ha::SystemPaths::reload(); }
  ~FakeSysfs() override { ha::SystemPaths::reload(); }

  // /sys/devices/<folder> with /sys/class/block/<its name> pointing at it.
  fs::path device(const std::string& folder) {
    const fs::path at = fs::path(root / "sys/devices") / folder;
    fs::create_directories(at);
    const fs::path byName = root / "sys/class/block";
    fs::create_directories(byName);
    // The link takes the folder's last component, so "virtual/block/loop3" appears as
    // sys/class/block/loop3. That name must be new within a test, since create_symlink throws if
    // it exists.
    fs::create_symlink(at, byName / at.filename());
    return at;
  }
};

// Builds the chain dm-1 over dm-0 over loop3 over the image file, and beside it sda with its
// partition sda1. Each level is then asked for by name, so the same tree covers every depth.
TEST_F(FakeSysfs, FollowsMappingsDownToTheLoopDeviceAndItsBackingFile) {
  const fs::path loop = device("virtual/block/loop3");
  fs::create_directories(loop / "loop");
  // The text ends in a newline, as sysfs values do, and the expected path has none: the reader has
  // to strip it.
  ASSERT_TRUE(writeTextFile(loop / "loop/backing_file", "/srv/images/disk.img\n"));
  const fs::path crypt = device("virtual/block/dm-0");
  fs::create_directories(crypt / "dm");
  fs::create_directories(crypt / "slaves");
  ASSERT_TRUE(writeTextFile(crypt / "dm/uuid", "CRYPT-LUKS2-0123abcd-secret\n"));
  fs::create_symlink(loop, crypt / "slaves/loop3");
  const fs::path linear = device("virtual/block/dm-1");
  fs::create_directories(linear / "dm");
  fs::create_directories(linear / "slaves");
  // This mapping's own uuid has no CRYPT prefix. dm-1 counts as encrypted only because dm-0
  // beneath it does, whereas loop3, asked for directly, knows nothing of the encryption above it.
  ASSERT_TRUE(writeTextFile(linear / "dm/uuid", "LVM-abc\n"));
  fs::create_symlink(crypt, linear / "slaves/dm-0");
  const fs::path disk = device("pci0000:00/0000:00:1f.2/ata1/host0/block/sda");
  const fs::path partition = disk / "sda1";
  fs::create_directories(partition);
  ASSERT_TRUE(writeTextFile(partition / "partition", "1\n"));
  fs::create_symlink(partition, root / "sys/class/block/sda1");

  struct Case {
    const char* what;
    std::string device;
    bool known, encrypted;
    std::optional<std::string> loop, backing;
  } cases[] = {
      {"a loop device", "loop3", true, false, "loop3", "/srv/images/disk.img"},
      {"dm-crypt over it", "dm-0", true, true, "loop3", "/srv/images/disk.img"},
      {"a linear mapping over that", "dm-1", true, true, "loop3", "/srv/images/disk.img"},
      {"a disk's partition", "sda1", true, false, std::nullopt, std::nullopt},
      {"an unknown device", "sdz", false, false, std::nullopt, std::nullopt},
      {"a name that is a path", "../../etc", false, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto stack = ha::blockDeviceStack(c.device);
    // An unknown name and one containing a path both give no value, which differs from a known
    // device with nothing beneath it, such as sda1.
    ASSERT_EQ(stack.has_value(), c.known) << c.what;
    if (!stack) continue;
    EXPECT_EQ(stack->encrypted, c.encrypted) << c.what;
    EXPECT_EQ(stack->loopDevice, c.loop) << c.what;
    EXPECT_EQ(stack->backingFile, c.backing) << c.what;
  }
}

// dm-7 lists itself as its slave, so a walk without a guard would never return. What was learned
// on the first visit, the encryption, must still be reported.
TEST_F(FakeSysfs, AMappingThatNamesItselfEndsTheWalk) {
  const fs::path looped = device("virtual/block/dm-7");
  fs::create_directories(looped / "dm");
  fs::create_directories(looped / "slaves");
  ASSERT_TRUE(writeTextFile(looped / "dm/uuid", "CRYPT-PLAIN-x\n"));
  fs::create_symlink(looped, looped / "slaves/dm-7");
  const auto stack = ha::blockDeviceStack("dm-7");
  ASSERT_TRUE(stack);
  EXPECT_TRUE(stack->encrypted);
  EXPECT_FALSE(stack->loopDevice);
}

}  // namespace
