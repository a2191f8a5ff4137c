// labels: integration
// The file manager's in-process disk commands on loop disks, with the volumes root of a
// test system root: a mount by UUID lands in a folder named by the label under the
// volumes root, nosuid and nodev; an unmount escalating over a busy volume ends with a
// forced pass that detaches it (on an injected clock); ejecting a disk, partitioned by
// sfdisk or attached by the image tool, leaves no loop device over the test's image and
// detaches none that another attach took meanwhile; an encrypted volume refuses a wrong
// passphrase, and the passphrase never reaches the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "filemanager/console_capture.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/ops/disk_commands.h"
#include "filemanager/ops/server_mounts.h"
#include "platform/disk_commands.h"
#include "platform/system_paths.h"
#include "support/disk_sysroot.h"
#include "support/loop_disk.h"
#include "support/loop_volume.h"
#include "support/test_paths.h"

namespace {

using namespace ha;
using ha::test::commandOutput;
using ha::test::LoopDisk;
namespace fs = std::filesystem;

constexpr int32_t kBusy = 16;

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string uuidOf(const std::string& name) { return trimmed(commandOutput("blkid -p -o value -s UUID /dev/" + name)); }

bool mounted(const std::string& path) { return !trimmed(commandOutput("findmnt -n -o TARGET --mountpoint '" + path + "'")).empty(); }

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(uint8_t(c)));
  return s;
}

struct DiskCommands : ::testing::Test {
  test::DiskSysroot sysroot;
  std::shared_ptr<macfs::LinuxStore> store = std::make_shared<macfs::LinuxStore>();
  std::shared_ptr<VLFileManager> fm = VLFileManager::create(store);
  std::vector<std::string> made;  // mounts the test made through the commands

  void TearDown() override {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  std::string volumesRoot() const { return sysroot.volumesRoot(); }

  std::optional<std::string> mountByUUID(const std::string& uuid) {
    auto r = ops::mountVolumeWithUUID(*fm, *store, uuid);
    EXPECT_EQ(r.leaves, ops::LastError::code(r.value.code));
    if (r.value.mountPoint) made.push_back(*r.value.mountPoint);
    return r.value.mountPoint;
  }
};

TEST_F(DiskCommands, MountByUUIDLandsUnderTheVolumesRootNosuidNodevNamedByLabel) {
  HA_REQUIRE_ROOT();
  struct Case {
    const char* label;
    const char* folder;
  };
  // Two volumes with one label get two folders; a volume without a label gets "Untitled".
  const Case cases[] = {{"Travel", "Travel"}, {"Travel", "Travel 2"}, {"", "Untitled"}};
  std::vector<std::unique_ptr<LoopDisk>> disks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto& disk = *disks.emplace_back(std::make_unique<LoopDisk>(32 << 20, ""));
    ASSERT_TRUE(disk.ready());
    ASSERT_TRUE(LoopDisk::format(disk.disk(), "ext4", c.label));
    auto at = mountByUUID(upper(uuidOf(disk.disk())));  // UUIDs are compared without regard to case
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, volumesRoot() + "/" + c.folder);
    const std::string options = commandOutput("findmnt -n -o SOURCE,OPTIONS --mountpoint '" + *at + "'");
    EXPECT_NE(options.find("/dev/" + disk.disk() + " "), std::string::npos) << options;
    EXPECT_NE(options.find("nosuid"), std::string::npos) << options;
    EXPECT_NE(options.find("nodev"), std::string::npos) << options;
  }
}

TEST_F(DiskCommands, MountOfAnUnknownUUIDMakesNoFolder) {
  auto r = ops::mountVolumeWithUUID(*fm, *store, "0F0E0D0C-0000-4000-8000-0000DEADBEEF");
  EXPECT_EQ(r.value.code, 2);
  EXPECT_FALSE(r.value.mountPoint);
  EXPECT_TRUE(fs::is_empty(volumesRoot()));
}

TEST(UnmountPasses, ForcefulAfterFifteenSecondsFromTheFourthPassOrAfterThirty) {
  struct Case {
    double step;  // seconds the clock moves at each reading
    int passes;   // passes until the forceful one, which is the last
  };
  // A reading at the start and one per pass: with 4 s steps the fourth pass (16 s) forces;
  // with 20 s steps the third pass passes 30 s before three passes ran.
  const Case cases[] = {{4, 4}, {1, 16}, {20, 2}, {31, 1}};
  for (const auto& c : cases) {
    double t = 0;
    int forceful = 0;
    auto r = ops::runUnmountPasses([] { return true; }, [&](bool force) { forceful += force; },
                                   [&] { return t += c.step; });
    EXPECT_EQ(r.passes, c.passes) << c.step;
    EXPECT_TRUE(r.forced);
    EXPECT_EQ(forceful, 1);
    EXPECT_TRUE(r.stillMounted);
  }
  // A volume that goes at the first pass needs no second.
  bool there = true;
  auto r = ops::runUnmountPasses([&] { return there; }, [&](bool) { there = false; }, [] { return 0.0; });
  EXPECT_EQ(r.passes, 1);
  EXPECT_FALSE(r.forced || r.stillMounted);
}

TEST_F(DiskCommands, UnmountOfABusyVolumeEndsWithAForcedPassThatDetachesIt) {
  HA_REQUIRE_ROOT();
  LoopDisk disk(32 << 20, "");
  ASSERT_TRUE(disk.ready());
  ASSERT_TRUE(LoopDisk::format(disk.disk(), "ext4", "Busy"));
  auto at = mountByUUID(uuidOf(disk.disk()));
  ASSERT_TRUE(at);
  std::ofstream(*at + "/open.txt") << "still here";
  const int open = ::open((*at + "/open.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(open, 0);

  double t = 0;
  std::vector<std::pair<bool, int32_t>> passes;  // (forceful, code)
  auto r = ops::runUnmountPasses(
      [&] { return mounted(*at); },
      [&](bool force) {
        passes.emplace_back(force, force ? ops::forceUnmountVolumeAtPath(*fm, *store, *at).value
                                         : ops::unmountVolumeAtPath(*fm, *store, *at, false).value);
      },
      [&] { return t += 4; });
  EXPECT_FALSE(r.stillMounted);
  ASSERT_EQ(passes.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(passes[i], std::make_pair(false, kBusy)) << i;
  EXPECT_EQ(passes[3], std::make_pair(true, 0));
  // Detached, not torn away: what was open still reads.
  char text[16] = {};
  EXPECT_EQ(::pread(open, text, sizeof text, 0), 10);
  EXPECT_STREQ(text, "still here");
  ::close(open);
}

// Polls `pred` every 20 ms, for at most 20 s.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// The loop devices over the image, as losetup lists them.
std::string loopsOver(const std::string& image) { return trimmed(commandOutput("losetup -n -O NAME -j " + image)); }

TEST_F(DiskCommands, EjectOfAPartitionedDiskUnmountsItsVolumesAndDetachesIt) {
  HA_REQUIRE_ROOT();
  LoopDisk disk(64 << 20, "label: gpt\\n,24M,L\\n,,L\\n");
  ASSERT_TRUE(disk.ready());
  std::vector<std::string> mountPoints;
  for (int n : {1, 2}) {
    const std::string part = disk.partition(n);
    ASSERT_TRUE(LoopDisk::format(part, "ext4", "Part" + std::to_string(n)));
    auto at = mountByUUID(uuidOf(part));
    ASSERT_TRUE(at);
    mountPoints.push_back(*at);
  }
  // A busy volume keeps the disk unless forced; nothing is detached then.
  const int open = ::open((mountPoints[1] + "/.").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(open, 0);
  ASSERT_EQ(::fchdir(open), 0);
  EXPECT_EQ(ops::ejectDisk(*fm, *store, disk.partition(1), false).value, kBusy);
  EXPECT_NE(loopsOver(disk.image()), "");
  EXPECT_TRUE(mounted(mountPoints[1]));
  EXPECT_EQ(ops::ejectDisk(*fm, *store, disk.partition(1), true).value, 0);
  for (const auto& at : mountPoints) EXPECT_FALSE(mounted(at)) << at;
  // The detached volume still held the loop device, which goes once the last use ends.
  ASSERT_EQ(::chdir("/"), 0);
  ::close(open);
  EXPECT_TRUE(eventually([&] { return loopsOver(disk.image()).empty(); })) << commandOutput("losetup -a");
}

TEST_F(DiskCommands, EjectOfAnImageAttachedByTheImageToolDetachesEveryLoopDeviceOverIt) {
  HA_REQUIRE_ROOT();
  test::TempDir images;
  const std::string image = (images / "two.img").string();
  ASSERT_EQ(std::system((std::string(HA_PYTHON) + " " + HA_SOURCE_DIR + "/tests/agent/mbr_image.py " + image).c_str()), 0);
  const std::string answer = commandOutput(std::string(HA_IMAGE_TOOL) + " attach -plist " + image);
  ASSERT_NE(answer.find("mount-point"), std::string::npos) << answer;
  const std::string loops = loopsOver(image);
  ASSERT_NE(loops.find('\n'), std::string::npos) << "one loop device per partition: " << loops;
  const std::string first = loops.substr(0, loops.find('\n'));
  EXPECT_EQ(ops::ejectDisk(*fm, *store, first, false).value, 0);
  EXPECT_TRUE(eventually([&] { return loopsOver(image).empty(); })) << commandOutput("losetup -a");
  EXPECT_EQ(trimmed(commandOutput("findmnt -n -o TARGET -R " + volumesRoot())), "");
}

// A loop device cleared when its last mount goes frees its number, and another attach can
// take it before an eject gets to the device: the eject then leaves it to its new owner.
TEST_F(DiskCommands, AnEjectDetachesOnlyLoopDevicesStillBoundAsItFoundThem) {
  HA_REQUIRE_ROOT();
  LoopDisk mine(8 << 20, ""), theirs(8 << 20, "");
  ASSERT_TRUE(mine.ready() && theirs.ready());
  const auto found = loopBindingOf(mine.disk());
  ASSERT_TRUE(found);
  LoopBinding elsewhereInTheFile = *found;
  elsewhereInTheFile.offset += 4096;
  struct Case {
    const char* what;
    const LoopDisk& disk;
    LoopBinding was;
    bool detached;
  };
  const Case cases[] = {
      {"bound to another file since", theirs, *found, false},
      {"bound to another part of the file since", mine, elsewhereInTheFile, false},
      {"still bound as found", mine, *found, true},
      {"no longer bound", mine, *found, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detachLoopDeviceIfStill(c.disk.disk(), c.was), 0);
    if (c.detached)  // at once, or once a probe elsewhere that has it open lets go
      EXPECT_TRUE(eventually([&] { return loopsOver(c.disk.image()).empty(); }));
    else
      EXPECT_EQ(loopsOver(c.disk.image()), "/dev/" + c.disk.disk());
  }
}

TEST_F(DiskCommands, UnlockRefusesAWrongPassphraseAndNeverLogsOne) {
  HA_REQUIRE_ROOT();
  LoopDisk luks(32 << 20, ""), plain(32 << 20, "");
  ASSERT_TRUE(luks.ready() && plain.ready());
  ASSERT_TRUE(LoopDisk::formatEncrypted(luks.disk(), "sesame"));
  ASSERT_TRUE(LoopDisk::format(plain.disk(), "ext4", ""));
  const bool deviceMapper = ::access("/dev/mapper/control", F_OK) == 0 && [] {
    const int fd = ::open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }();
  test::ConsoleCapture console;
  struct Case {
    std::string id, passphrase;
    int32_t code;
  };
  const Case cases[] = {
      {luks.disk(), "open sesame", 80},             // refused: EAUTH
      {"/dev/" + plain.disk(), "sesame", 22},       // no LUKS header
      {"no-such-disk", "sesame", 2},
      {luks.disk(), "sesame", deviceMapper ? 0 : 19},  // accepted; mapped only where a device mapper is
  };
  for (const auto& c : cases) {
    auto r = ops::unlockEncryptedVolume(*fm, *store, c.id, c.passphrase);
    EXPECT_EQ(r.value, c.code) << c.id << " " << c.passphrase << "; the log:\n" << testing::PrintToString(console.lines());
    EXPECT_EQ(r.leaves, ops::LastError::code(c.code));
  }
  if (deviceMapper) LoopDisk::run("cryptsetup close halvo-unlock-" + luks.disk());
  EXPECT_TRUE(console.linesContaining("sesame").empty());
}

}  // namespace
