#pragma once
// A small file-system image, made with the file system's own mkfs and loop-mounted in a
// temporary folder for one test; unmounted and removed when the test ends. Needs root (and
// loop devices): where the image cannot be mounted, mounted() is false and skipReason()
// says why, for GTEST_SKIP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace ha::test {

class LoopImage {
 public:
  // `type` is "ext4", "xfs" or "btrfs": mkfs.<type> must be installed.
  explicit LoopImage(const std::string& type, int megabytes = 32) : mountPoint_(dir_ / "mnt") {
    const std::string image = (dir_ / "image").string();
    std::filesystem::create_directories(mountPoint_);
    if (!run("truncate -s " + std::to_string(megabytes) + "M '" + image + "'") ||
        !run("mkfs." + type + " -q '" + image + "' >/dev/null 2>&1")) {
      skipReason_ = "cannot make a " + type + " image (mkfs." + type + " missing?)";
      return;
    }
    if (!run("mount -o loop '" + image + "' '" + mountPoint_.string() + "' >/dev/null 2>&1")) {
      skipReason_ = "cannot loop-mount a " + type + " image (needs root and loop devices)";
      return;
    }
    mounted_ = true;
  }
  ~LoopImage() {
    if (mounted_ && !run("umount '" + mountPoint_.string() + "'")) run("umount -l '" + mountPoint_.string() + "'");
  }
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& skipReason() const { return skipReason_; }
  const std::filesystem::path& mountPoint() const { return mountPoint_; }
  std::filesystem::path operator/(const std::string& name) const { return mountPoint_ / name; }

 private:
  static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

  TempDir dir_;
  std::filesystem::path mountPoint_;
  bool mounted_ = false;
  std::string skipReason_;
};

}  // namespace ha::test
