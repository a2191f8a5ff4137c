#include "platform/volume_mount.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ha {

std::string volumeFolderName(const std::optional<std::string>& label, const std::string& fallback) {
  if (!label || label->empty() || *label == "." || *label == ".." || label->find('/') != std::string::npos)
    return fallback;
  return *label;
}

VolumeMountResult mountVolumeAt(const std::string& device, const std::string& fsType, const std::string& at,
                                bool readOnly) {
  const unsigned long flags = MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
  if (::mount(device.c_str(), at.c_str(), fsType.c_str(), flags, nullptr) != 0) {
    const int error = errno;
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
