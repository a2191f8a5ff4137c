#pragma once
// A system root of the test's own over this machine's block devices: sysfs's block folders
// linked in, HALVOAGENT_SYSROOT pointing at it and its volumes root made. Undone when it
// ends, so mounts the test made must be gone by then.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/system_paths.h"
#include "support/temp_dir.h"

namespace ha::test {

class DiskSysroot {
 public:
  DiskSysroot() {
    namespace fs = std::filesystem;
    fs::create_directories(root_ / "sys/class");
    fs::create_directories(root_ / "sys/dev");
    fs::create_directory_symlink("/sys/class/block", root_ / "sys/class/block");
    fs::create_directory_symlink("/sys/dev/block", root_ / "sys/dev/block");
    // The machine's FUSE drivers, for file systems its kernel cannot mount.
    for (const char* driver : {"/sbin/mount.exfat-fuse", "/bin/ntfs-3g"}) {
      if (!fs::exists(driver)) continue;
      fs::create_directories((root_ / (driver + 1)).parent_path());
      fs::create_symlink(driver, root_ / (driver + 1));
    }
    ::setenv("HALVOAGENT_SYSROOT", root_.path().c_str(), 1);
    SystemPaths::reload();
    fs::create_directories(volumesRoot());
  }
  ~DiskSysroot() {
    ::unsetenv("HALVOAGENT_SYSROOT");
    SystemPaths::reload();
  }
  DiskSysroot(const DiskSysroot&) = delete;
  DiskSysroot& operator=(const DiskSysroot&) = delete;

  std::string volumesRoot() const { return SystemPaths::get(SystemPath::VolumesRoot); }

 private:
  TempDir root_;
};

}  // namespace ha::test
