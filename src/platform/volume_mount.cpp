#include "platform/volume_mount.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "platform/process_spawn.h"
#include "platform/system_paths.h"

namespace ha {

std::string volumeFolderName(const std::optional<std::string>& label, const std::string& fallback) {
  if (!label || label->empty() || *label == "." || *label == ".." || label->find('/') != std::string::npos)
    return fallback;
  return *label;
}

namespace {

// The FUSE driver that mounts a file system this kernel may have no driver for.
std::optional<std::string> fuseDriverFor(const std::string& fsType) {
  if (fsType == "exfat") return SystemPaths::get(SystemPath::ExfatFuseDriver);
  if (fsType == "ntfs") return SystemPaths::get(SystemPath::NtfsFuseDriver);
  return std::nullopt;
}

// Mounts through the driver with the options a kernel mount gets. The driver leaves a daemon
// behind that serves the mount until it is unmounted.
VolumeMountResult mountThroughFuse(const std::string& driver, const std::string& device, const std::string& at,
                                   bool readOnly) {
  const std::vector<std::string> argv{driver, "-o", readOnly ? "nosuid,nodev,ro" : "nosuid,nodev", device, at};
  std::string why;
  // Output and error on pipes: a driver's banner must not reach the caller's standard output.
  auto child = spawnChild(argv, SpawnOptions{.pipeOutput = true, .pipeError = true}, &why);
  if (!child) return {std::nullopt, ENODEV, "cannot start " + driver + ": " + why};
  const ChildOutcome outcome = waitCollecting(*child);
  if (outcome.signalled || outcome.status != 0) {
    std::string text = outcome.errorOutput;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return {std::nullopt, EIO, driver + " could not mount " + device + " on " + at + (text.empty() ? "" : ": " + text)};
  }
  return {at, 0, {}};
}

}  // namespace

VolumeMountResult mountVolumeAt(const std::string& device, const std::string& fsType, const std::string& at,
                                bool readOnly) {
  const unsigned long flags = MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
  if (::mount(device.c_str(), at.c_str(), fsType.c_str(), flags, nullptr) != 0) {
    const int error = errno;
    // ENODEV: the kernel has no driver for this type.
    if (auto driver = fuseDriverFor(fsType); error == ENODEV && driver && ::access(driver->c_str(), X_OK) == 0)
      return mountThroughFuse(*driver, device, at, readOnly);
    return {std::nullopt, error, "cannot mount " + device + " on " + at + ": " + std::strerror(error)};
  }
  return {at, 0, {}};
}

VolumeMountResult mountVolumeInNewFolder(const std::string& device, const std::string& fsType, const std::string& root,
                                         const std::string& name, bool readOnly) {
  for (int n = 1; n < 1000; ++n) {
    const std::string at = root + "/" + (n == 1 ? name : name + " " + std::to_string(n));
    if (::mkdir(at.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      const int error = errno;
      return {std::nullopt, error, at + ": " + std::strerror(error)};
    }
    auto mounted = mountVolumeAt(device, fsType, at, readOnly);
    if (!mounted.mountPoint) ::rmdir(at.c_str());
    return mounted;
  }
  return {std::nullopt, EEXIST, "no free folder name for " + name};
}

}  // namespace ha
