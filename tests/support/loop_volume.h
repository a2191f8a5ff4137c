#pragma once
// A file system of a given type on a sparse image file, loop-mounted in a temporary folder
// for one test and unmounted and removed when it ends. Needs root; a test skips without it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/command_output.h"
#include "support/temp_dir.h"

namespace ha::test {

class LoopVolume {
 public:
  // `type`: ext4, xfs or btrfs (their smallest sizes: 32 MiB for ext4 and exFAT, 300 MiB for
  // the others, all sparse; `bytes`, when given, instead); "exfat" is mounted over FUSE. An empty type gives ramfs, which has
  // no file handles and no extended attributes; "tmpfs" gives a small tmpfs. A `label`
  // names the file system (at most 12 characters for xfs).
  explicit LoopVolume(const std::string& type, uintmax_t bytes = 0, const std::string& label = "") {
    std::filesystem::create_directory(mountPoint());
    if (type.empty() || type == "tmpfs") {
      const char* fs = type.empty() ? "ramfs" : "tmpfs";
      ready_ = ::mount(fs, mountPoint().c_str(), fs, 0, type.empty() ? nullptr : "size=16m") == 0;
      return;
    }
    const auto image = dir_ / "image";
    fuse_ = type == "exfat";
    std::filesystem::resize_file((std::ofstream(image), image),
                                 bytes ? bytes : type == "ext4" || fuse_ ? 32 << 20 : 300 << 20);
    const std::string mkfs = type == "ext4"      ? "mkfs.ext4 -q -F "
                             : type == "xfs"     ? "mkfs.xfs -q -f "
                             : type == "hfsplus" ? "mkfs.hfsplus "
                             : fuse_             ? "mkfs.exfat "
                                                 : "mkfs.btrfs -q -f ";
    const std::string labelOption = label.empty() ? "" : (type == "hfsplus" ? "-v '" : "-L '") + label + "' ";
    ready_ = runSettingUp(mkfs + labelOption + image.string()) && mountImage();
  }
  ~LoopVolume() {
    for (auto it = binds_.rbegin(); it != binds_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    if (!ready_) return;
    // A process of the test that has not quite gone yet (an agent still closing its files)
    // keeps the volume busy: it is then detached lazily, and the loop device goes when
    // the last user does, instead of staying mounted on a deleted image.
    const std::string at = mountPoint().string();
    if (std::system(("umount -d " + at + " >/dev/null 2>&1").c_str()) != 0)
      std::system(("umount -l " + at + " >/dev/null 2>&1").c_str());
    if (fuse_) std::system(("losetup -j " + (dir_ / "image").string() + " -O NAME -n | xargs -r losetup -d").c_str());
  }
  LoopVolume(const LoopVolume&) = delete;
  LoopVolume& operator=(const LoopVolume&) = delete;

  bool ready() const { return ready_; }
  std::filesystem::path mountPoint() const { return dir_ / "volume"; }
  std::filesystem::path operator/(const std::string& name) const { return mountPoint() / name; }

  // Unmounts the image and mounts it again: what is read afterwards comes from the disk.
  bool remount() {
    ready_ = std::system(("umount -d " + mountPoint().string() + " >/dev/null 2>&1").c_str()) == 0 && mountImage();
    return ready_;
  }

  // A bind mount of `folder` (inside or outside the volume), removed with the volume.
  std::filesystem::path bind(const std::filesystem::path& folder) {
    auto at = dir_ / ("bind" + std::to_string(binds_.size()));
    std::filesystem::create_directory(at);
    if (::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return {};
    binds_.push_back(at);
    return at;
  }

 private:
  bool mountImage() {
    const std::string image = (dir_ / "image").string(), at = mountPoint().string();
    // The FUSE driver takes a block device only: the loop device it mounts is detached with
    // the volume.
    if (fuse_) return runSettingUp("mount.exfat-fuse \"$(losetup -f --show " + image + ")\" " + at);
    return runSettingUp("mount -o loop " + image + " " + at);
  }

  TempDir dir_;
  bool ready_ = false;
  bool fuse_ = false;
  std::vector<std::filesystem::path> binds_;
};

// Writes back dirty data and drops the kernel's dentry and inode caches, so that items are
// found again from the disk.
inline void dropCaches() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "2";
}

#define HA_REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (loop mounts)"

}  // namespace ha::test
