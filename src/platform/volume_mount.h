#pragma once
// Mounting a block device's file system for the user: always nosuid,nodev, in a folder of
// its own under a root folder (the volumes root), named after the volume and made unique.
// The disk-image tool and the file manager's mounts by UUID both mount this way. A file
// system the kernel has no driver for (exFAT, NTFS on many kernels) is mounted through its
// FUSE driver when one is installed, with the same options.
#include <optional>
#include <string>

namespace ha {

// The folder name for a volume: its label, or `fallback` when there is none or when the
// label could lead out of the root ("", ".", "..", a "/" in it).
std::string volumeFolderName(const std::optional<std::string>& label, const std::string& fallback);

struct VolumeMountResult {
  std::optional<std::string> mountPoint;  // none on failure
  int error = 0;                          // Linux errno of the failure
  std::string why;                        // what failed, for a log line
};

// Mounts `device` (file system `fsType`) on the existing folder `at`. nosuid,nodev always;
// read-only on request.
VolumeMountResult mountVolumeAt(const std::string& device, const std::string& fsType, const std::string& at,
                                bool readOnly);

// Makes a new folder under `root` ("name", else "name 2", "name 3", ...) and mounts the
// device there; on failure the folder it made is removed again.
VolumeMountResult mountVolumeInNewFolder(const std::string& device, const std::string& fsType, const std::string& root,
                                         const std::string& name, bool readOnly);

}  // namespace ha
