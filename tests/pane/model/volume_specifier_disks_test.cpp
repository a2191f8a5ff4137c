// labels: integration
// A volume specifier over the local file manager, on loop disks (root): a volume that was
// unmounted and mounted elsewhere is found there; a device is mounted by its UUID under
// the volumes root (nosuid, nodev) and its unmount, with a file open on it, ends with a
// forced pass that detaches it (injected clock); a disk image's unmount (an eject) and a
// second one after mounting it through the image tool leave no loop device over the
// image; ignoring owners is refused; the case test on ext4 and on exFAT over FUSE; the
// partition scheme of a GPT and of an MBR disk; an encrypted volume's passphrase never reaches
// the log, also when the container refuses it, and the right one unlocks and mounts it; an
// exFAT volume is mounted again through its FUSE driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "filemanager/console_capture.h"
#include "pane/model/local_volume_file_manager.h"
#include "pane/model/volume_model_fixture.h"
#include "platform/system_paths.h"
#include "support/command_output.h"
#include "support/disk_sysroot.h"
#include "support/loop_disk.h"
#include "support/loop_volume.h"
#include "support/test_paths.h"
#include "support/unmount.h"

namespace ha::test {
namespace {

using pane::VolumeSpecifier;
namespace fs = std::filesystem;

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool mounted(const std::string& path) {
  return !trimmed(commandOutput("findmnt -n -o TARGET --mountpoint '" + path + "'")).empty();
}

std::string loopsOver(const std::string& image) { return trimmed(commandOutput("losetup -n -O NAME -j " + image)); }

// The test's own system root: the real block devices, the volumes root in a folder of the
// test, and the disk and image tools of this build where the file manager runs them.
struct SpecifierDisks : ::testing::Test {
  DiskSysroot sysroot;

  void SetUp() override {
    HA_REQUIRE_ROOT();
    for (auto [which, built] : {std::pair{SystemPath::DiskTool, HA_DISK_TOOL}, {SystemPath::ImageTool, HA_IMAGE_TOOL}}) {
      const fs::path at = SystemPaths::get(which);
      fs::create_directories(at.parent_path());
      fs::create_symlink(built, at);
    }
  }
  void TearDown() override {
    VolumeSpecifier::setModelClock(nullptr);
    if (::geteuid() == 0) {
      for (const auto& line : lines(commandOutput("findmnt -n -l -o TARGET -R " + volumesRoot())))
        ::umount2(line.c_str(), MNT_DETACH);
    }
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(l);
    std::reverse(out.begin(), out.end());  // inner mounts first
    return out;
  }
  std::string volumesRoot() const { return sysroot.volumesRoot(); }

  static pane::VolumeSpecifierPtr specifierFor(const std::string& path) {
    auto spec = VolumeSpecifier::withPath(path, std::make_shared<pane::LocalVolumeFileManager>());
    EXPECT_TRUE(spec);
    return spec;
  }
  // An ext4 volume with this label made on the whole disk and mounted in a folder of the
  // test (its path in `at`), and its specifier.
  static pane::VolumeSpecifierPtr mountedExt4(LoopDisk& disk, const std::string& label, std::string& at) {
    if (!disk.ready() || !LoopDisk::format(disk.disk(), "ext4", label)) return nullptr;
    at = disk.mount(disk.disk());
    return at.empty() ? nullptr : specifierFor(at);
  }
};

TEST_F(SpecifierDisks, AVolumeMountedElsewhereIsFoundThere) {
  LoopDisk disk(32 << 20, "");
  std::string first;
  auto spec = mountedExt4(disk, "Roamer", first);
  ASSERT_TRUE(spec);
  EXPECT_TRUE(spec->isMounted());
  ASSERT_EQ(ha::test::unmountWhenFree(first), 0);
  EXPECT_FALSE(spec->isMounted());
  const std::string second = disk.mount(disk.disk());
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(spec->isMounted());
  EXPECT_EQ(spec->volumePath(), second);
}

TEST_F(SpecifierDisks, MountByUUIDUnderTheVolumesRootAndAForcedUnmountOfABusyVolume) {
  LoopDisk disk(32 << 20, "");
  std::string first;
  auto spec = mountedExt4(disk, "Keeper", first);
  ASSERT_TRUE(spec && spec->fields().deviceInfoValid);
  ASSERT_EQ(ha::test::unmountWhenFree(first), 0);
  // The loop disk stands for a disk of its own here, not for an image file.
  spec->updateFields([](pane::VolumeSpecifierFields& f) { f.isDiskImage = false; });

  ASSERT_TRUE(spec->mount());
  const std::string at = volumesRoot() + "/Keeper";
  EXPECT_EQ(spec->volumePath(), at);
  EXPECT_TRUE(spec->mountedByMe());
  const std::string options = commandOutput("findmnt -n -o SOURCE,OPTIONS --mountpoint '" + at + "'");
  EXPECT_NE(options.find("/dev/" + disk.disk() + " "), std::string::npos) << options;
  EXPECT_NE(options.find("nosuid"), std::string::npos) << options;
  EXPECT_NE(options.find("nodev"), std::string::npos) << options;

  std::ofstream(at + "/open.txt") << "still here";
  const int open = ::open((at + "/open.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(open, 0);
  double t = 0;
  VolumeSpecifier::setModelClock([&] { return t += 4; });
  spec->unmount();
  EXPECT_FALSE(mounted(at));
  EXPECT_FALSE(spec->isMounted());
  // Detached, not torn away: what was open still reads.
  char text[16] = {};
  EXPECT_EQ(::pread(open, text, sizeof text, 0), 10);
  ::close(open);
}

TEST_F(SpecifierDisks, AnImagesUnmountAndAgainAfterItsMountLeaveNoLoopDevice) {
  LoopDisk disk(32 << 20, "");
  std::string first;
  auto spec = mountedExt4(disk, "Imaged", first);
  ASSERT_TRUE(spec);
  ASSERT_TRUE(spec->fields().isDiskImage);
  ASSERT_EQ(spec->fields().diskImagePath, disk.image());

  spec->unmount();  // an image is ejected
  EXPECT_FALSE(mounted(first));
  EXPECT_TRUE(eventually([&] { return loopsOver(disk.image()).empty(); })) << commandOutput("losetup -a");

  // Attached again through the image tool, under the volumes root.
  ASSERT_TRUE(spec->mount());
  EXPECT_TRUE(spec->mountedByMe());
  EXPECT_EQ(spec->volumePath(), volumesRoot() + "/Imaged");
  EXPECT_NE(loopsOver(disk.image()), "");
  spec->unmount();
  EXPECT_FALSE(spec->isMounted());
  EXPECT_TRUE(eventually([&] { return loopsOver(disk.image()).empty(); })) << commandOutput("losetup -a");
}

// exFAT has no driver in many kernels: its FUSE driver mounts it again after an eject, and
// the mount test of the volume while it is away logs nothing.
TEST_F(SpecifierDisks, AnExfatVolumeEjectedIsMountedAgainThroughItsFuseDriver) {
  if (::access("/sbin/mount.exfat-fuse", X_OK) != 0) GTEST_SKIP() << "no exFAT FUSE driver (package exfat-fuse)";
  LoopDisk disk(64 << 20, "");
  ASSERT_TRUE(disk.ready());
  ASSERT_TRUE(LoopDisk::format(disk.disk(), "exfat", "Camera"));
  const std::string first = (disk.dir() / "fuse").string();
  fs::create_directory(first);
  ASSERT_TRUE(LoopDisk::run("mount.exfat-fuse /dev/" + disk.disk() + " " + first));
  std::ofstream(first + "/photo.txt") << "kept";
  auto specifier = specifierFor(first);
  ASSERT_TRUE(specifier);

  specifier->unmount();
  EXPECT_FALSE(mounted(first));
  {
    ConsoleCapture console;
    EXPECT_FALSE(specifier->isMounted());
    EXPECT_TRUE(console.linesContaining("<Error:>").empty()) << console.lines().front();
  }
  ASSERT_TRUE(specifier->mount());
  const std::string at = volumesRoot() + "/Camera";
  EXPECT_EQ(specifier->volumePath(), at);
  std::string text;
  std::getline(std::ifstream(at + "/photo.txt"), text);
  EXPECT_EQ(text, "kept") << commandOutput("ls -la '" + at + "'");
  const std::string options = commandOutput("findmnt -n -o OPTIONS --mountpoint '" + at + "'");
  EXPECT_NE(options.find("nosuid"), std::string::npos) << options;
  EXPECT_NE(options.find("nodev"), std::string::npos) << options;
  specifier->unmount();
  EXPECT_FALSE(mounted(at));
}

TEST_F(SpecifierDisks, AnEncryptedVolumesPassphraseNeverReachesTheLog) {
  LoopDisk luks(32 << 20, "");
  ASSERT_TRUE(luks.ready());
  ASSERT_TRUE(LoopDisk::formatEncrypted(luks.disk(), "sesame"));
  const std::string container = trimmed(commandOutput("blkid -p -o value -s UUID /dev/" + luks.disk()));
  ASSERT_FALSE(container.empty());
  auto fm = std::make_shared<pane::LocalVolumeFileManager>();
  fm->setAuditEnabled(true);
  auto spec = VolumeSpecifier::withPath(volumesRoot(), fm);
  ASSERT_TRUE(spec);
  // A volume inside the container, which is locked: the container is opened first.
  spec->updateFields([&](pane::VolumeSpecifierFields& f) {
    f.volumeRootPath = volumesRoot() + "/Locked";
    f.volumeName = "Locked";
    f.deviceInfoValid = true;
    f.deviceGUID = "0F0E0D0C-0000-4000-8000-0000DEADBEEF";
    f.mediaGUID = container;
    f.isFileVaultEncrypted = true;
    f.deviceMountOptionPassword = "open sesame";  // refused
  });
  ConsoleCapture console;
  EXPECT_FALSE(spec->mount());
  EXPECT_FALSE(console.linesContaining("unlockEncryptedVolume").empty());
  EXPECT_TRUE(console.linesContaining("sesame").empty());
}

TEST_F(SpecifierDisks, AnEncryptedVolumeIsUnlockedAndMountedWithItsPassphrase) {
  if (const int control = ::open("/dev/mapper/control", O_RDWR | O_CLOEXEC); control < 0)
    GTEST_SKIP() << "no device mapper in this kernel (/dev/mapper/control cannot be opened): a LUKS container "
                    "cannot be opened";
  else
    ::close(control);
  LoopDisk luks(32 << 20, "");
  ASSERT_TRUE(luks.ready());
  const std::string made = "halvo-specifier-test-" + luks.disk();
  ASSERT_TRUE(LoopDisk::formatEncrypted(luks.disk(), "sesame"));
  ASSERT_TRUE(LoopDisk::run("printf sesame | cryptsetup open --key-file=- /dev/" + luks.disk() + " " + made));
  const std::string inside = fs::canonical("/dev/mapper/" + made).filename().string();
  ASSERT_TRUE(LoopDisk::format(inside, "ext4", "Vault"));
  const std::string volume = trimmed(commandOutput("blkid -p -o value -s UUID /dev/" + inside));
  ASSERT_TRUE(LoopDisk::run("cryptsetup close " + made));
  const std::string container = trimmed(commandOutput("blkid -p -o value -s UUID /dev/" + luks.disk()));
  ASSERT_FALSE(volume.empty());
  ASSERT_FALSE(container.empty());

  auto specifier = VolumeSpecifier::withPath(volumesRoot(), std::make_shared<pane::LocalVolumeFileManager>());
  ASSERT_TRUE(specifier);
  specifier->updateFields([&](pane::VolumeSpecifierFields& f) {
    f.volumeRootPath = volumesRoot() + "/Vault";
    f.volumeName = "Vault";
    f.deviceInfoValid = true;
    f.deviceGUID = volume;
    f.mediaGUID = container;
    f.isFileVaultEncrypted = true;
    f.isDiskImage = false;
    f.deviceMountOptionPassword = "sesame";
  });
  EXPECT_TRUE(specifier->mount());
  EXPECT_TRUE(mounted(volumesRoot() + "/Vault"));
  specifier->unmount();
  LoopDisk::run("cryptsetup close halvo-unlock-" + luks.disk());
}

TEST_F(SpecifierDisks, IgnoringOwnersIsRefusedHonouringThemKept) {
  LoopVolume volume("ext4", 0, "Owners");
  ASSERT_TRUE(volume.ready());
  auto spec = specifierFor(volume.mountPoint().string());
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->setPermissionsIgnored(true), 1);
  EXPECT_EQ(spec->setPermissionsIgnored(false), 0);
  EXPECT_FALSE(spec->arePermissionsIgnored());
}

// The folder's change time moves when an entry is made or removed in it.
struct timespec changed(const fs::path& folder) {
  struct stat st {};
  ::stat(folder.c_str(), &st);
  return st.st_ctim;
}

TEST_F(SpecifierDisks, CaseTestOnExt4AndOnExFatOverFuse) {
  struct Case {
    const char* type;
    std::vector<std::string> files;
    bool readOnly;
    int32_t want;
    int probed;  // a probe file was made (and removed): 1, 0; -1 where folder times cannot tell
  };
  const Case cases[] = {
      {"ext4", {"Report.txt"}, false, 1, 0},
      {"exfat", {"Report.txt"}, false, 0, -1},  // exFAT keeps a folder's times in 2 s steps
      {"ext4", {"2024", "__"}, false, 1, 1},
      {"exfat", {"2024", "__"}, false, 0, -1},
      {"ext4", {"2024"}, true, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.files.front() + (c.readOnly ? " read-only" : ""));
    LoopDisk disk(64 << 20, "");
    ASSERT_TRUE(disk.ready());
    ASSERT_TRUE(LoopDisk::format(disk.disk(), c.type, ""));
    std::string at;
    if (std::string(c.type) == "exfat") {
      at = (disk.dir() / "fuse").string();
      fs::create_directory(at);
      ASSERT_TRUE(LoopDisk::run("mount.exfat-fuse /dev/" + disk.disk() + " " + at));
    } else {
      at = disk.mount(disk.disk());
    }
    const fs::path folder = fs::path(at) / "folder";
    fs::create_directory(folder);
    for (const auto& f : c.files) std::ofstream(folder / f) << "x";
    if (c.readOnly) {
      ASSERT_EQ(::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }
    auto spec = specifierFor(folder.string());
    ASSERT_TRUE(spec);
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(folder)) before.insert(e.path().filename().string());
    const auto ctime = changed(folder);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later change time can be told apart
    EXPECT_EQ(spec->testCaseSensitivityAtPath(folder.string()), c.want);
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(folder)) after.insert(e.path().filename().string());
    EXPECT_EQ(after, before) << "the probe file stays behind";
    const auto now = changed(folder);
    if (c.probed != -1) {
      EXPECT_EQ(now.tv_sec != ctime.tv_sec || now.tv_nsec != ctime.tv_nsec, c.probed == 1);
    }
    if (c.readOnly) ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT, nullptr);
    if (std::string(c.type) == "exfat") ::umount2(at.c_str(), MNT_DETACH);
  }
}

TEST_F(SpecifierDisks, PartitionSchemeOfTheWholeDisk) {
  useKeyTexts();
  const std::pair<const char*, const char*> cases[] = {{"gpt", "GUID_partition_scheme"}, {"dos", "FDisk_partition_scheme"}};
  for (const auto& [label, scheme] : cases) {
    SCOPED_TRACE(label);
    LoopDisk disk(64 << 20, std::string("label: ") + label + "\\n,,L\\n");
    ASSERT_TRUE(disk.ready());
    const std::string part = disk.partition(1);
    ASSERT_TRUE(LoopDisk::format(part, "ext4", "Parted"));
    const std::string at = disk.mount(part);
    ASSERT_FALSE(at.empty());
    auto spec = specifierFor(at);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->devicePath(), "/dev/" + part);
    EXPECT_EQ(spec->devicePartitionScheme(), scheme);
    // Unmounted, the last known scheme stays.
    ASSERT_EQ(ha::test::unmountWhenFree(at), 0);
    spec->updateFields([](pane::VolumeSpecifierFields& f) { f.devicePartitionScheme.reset(); });
    EXPECT_EQ(spec->devicePartitionScheme(), scheme);
  }
}

}  // namespace
}  // namespace ha::test
