#pragma once
// A disk for one test: a sparse image file on a loop device of its own, with an optional
// partition table (written by sfdisk, partitions scanned by the kernel) and file systems
// made by the system's mkfs tools. Everything mounted through it is unmounted and the loop
// device detached when the test ends. Needs root.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/command_output.h"
#include "support/temp_dir.h"

namespace ha::test {

class LoopDisk {
 public:
  // `table`: an sfdisk script ("label: gpt\n,24M\n,\n"), or "" for a disk without one.
  LoopDisk(uintmax_t bytes, const std::string& table) {
    std::filesystem::resize_file((std::ofstream(image()), image()), bytes);
    if (!table.empty() && !run("printf '" + table + "' | sfdisk -q " + image())) return;
    // Another test taking a free loop device at the same moment makes the attach fail.
    std::string node;
    for (int attempt = 0; attempt < 60 && node.empty(); ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      node = commandOutput("losetup -P -f --show " + image());
      while (!node.empty() && node.back() == '\n') node.pop_back();
    }
    if (node.empty()) return;
    disk_ = node.substr(5);
    // The scan at attach time can miss the table: ask again, then wait for the nodes.
    if (!table.empty()) run("partx -u " + node + " || partx -a " + node);
    ready_ = true;
  }
  ~LoopDisk() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    // Only loop devices still over this image: one a test detached may be another's now.
    if (!disk_.empty()) run("losetup -n -O NAME -j " + image() + " | xargs -r -n1 losetup -d");
  }
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  bool ready() const { return ready_; }
  const std::string& disk() const { return disk_; }            // "loop7"
  std::string image() const { return (dir_ / "image").string(); }
  // The kernel's name of partition n (from 1), once its node exists.
  std::string partition(int n) const {
    const std::string name = disk_ + "p" + std::to_string(n);
    for (int i = 0; i < 500 && !std::filesystem::exists("/dev/" + name); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return name;
  }
  // Makes a file system (ext4, xfs, btrfs, exfat) with a label ("" for none) on a device.
  static bool format(const std::string& name, const std::string& type, const std::string& label) {
    std::string command = type == "ext4"  ? "mkfs.ext4 -q -F"
                          : type == "xfs" ? "mkfs.xfs -q -f"
                          : type == "exfat" ? "mkfs.exfat"
                                            : "mkfs.btrfs -q -f";
    if (!label.empty()) command += " -L '" + label + "'";
    return runSettingUp(command + " /dev/" + name);
  }
  // Writes a LUKS header that `passphrase` opens, with the fewest key iterations allowed:
  // a refused passphrase is tried against every key slot, and tests try several.
  static bool formatEncrypted(const std::string& name, const std::string& passphrase) {
    return runSettingUp("printf '" + passphrase +
                        "' | cryptsetup luksFormat -q --pbkdf pbkdf2 --pbkdf-force-iterations 1000 --key-file=- /dev/" +
                        name);
  }
  // Mounts a device in a new folder of the test; its path, "" on failure.
  std::string mount(const std::string& name) {
    const auto at = dir_ / ("mount" + std::to_string(mounts_.size()));
    std::filesystem::create_directory(at);
    if (!runSettingUp("mount /dev/" + name + " " + at.string())) return "";
    mounts_.push_back(at.string());
    return at.string();
  }
  const TempDir& dir() const { return dir_; }

  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

 private:
  TempDir dir_;
  std::string disk_;
  bool ready_ = false;
  std::vector<std::string> mounts_;
};

}  // namespace ha::test
