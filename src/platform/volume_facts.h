#pragma once
// What Linux tells about the volume that holds a path: its mount (libmount), its statvfs
// numbers, the block device behind it (sysfs, libblkid) and its file-system UUID. The file
// manager's volume records and the disk information are built from these facts.
//
// Nothing here needs the device to be readable: a device that cannot be opened (a root
// disk the process may not read) leaves its label, partition UUID and, when the file
// system does not tell it either, its UUID unknown.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ha {

// Which kind of volume a file-system type makes.
enum class VolumeTypeKind : uint8_t {
  Disk,     // a file system on a block device (ext4, xfs, btrfs, vfat, ...)
  Network,  // nfs, nfs4, cifs, smb3, fuse.sshfs
  Fuse,     // any other FUSE file system
  Pseudo,   // everything else: proc, sysfs, tmpfs, overlay, autofs, ...
};
VolumeTypeKind volumeTypeKind(std::string_view fsType);

struct BlockDeviceFacts {
  std::string name;       // "loop3", "sda1": the kernel's name of the device holding the volume
  std::string wholeDisk;  // "loop3", "sda": the disk the device is a partition of, or itself
  std::optional<bool> removable;
  // Of the disk; for a loop device, of the disk that holds its backing file.
  std::optional<bool> rotational;
  std::string model, vendor;
  std::string bus;  // "usb", "nvme", "ata", "scsi", "virtio", "loop", "mmc" or ""
  std::optional<std::string> partUUID;
  std::optional<std::string> label;
};

struct VolumeFacts {
  // The mount.
  int mountID = 0;
  std::string mountPoint;
  std::string source;  // as mounted: "/dev/loop3", "host:/export", "//host/share", "tmpfs"
  std::string fsType;  // as the kernel names it: "ext4", "vfat", "fuse.sshfs"
  std::string options;       // the mount's options and the file system's, comma-separated
  std::string root = "/";    // the folder of the file system the mount shows
  dev_t device = 0;          // st_dev of items on the volume

  // statvfs of the path.
  uint64_t blockSize = 0;     // f_frsize
  uint64_t ioSize = 0;        // f_bsize: the preferred transfer size
  uint64_t blocks = 0, freeBlocks = 0, availableBlocks = 0;
  uint64_t files = 0, freeFiles = 0;
  uint64_t nameMax = 0;
  unsigned long statFlags = 0;  // ST_RDONLY, ...

  std::optional<BlockDeviceFacts> blockDevice;
  std::optional<std::string> fsUUID;  // "1b4e28ba-2fa1-11d2-883f-0016d3cca427"
  // The root folder's birth time, when the file system keeps one (the file side fills it).
  std::optional<int64_t> createdSeconds;

  VolumeTypeKind kind() const { return volumeTypeKind(fsType); }
  // The label, else the mount point's last component; none for an unlabelled "/".
  std::optional<std::string> volumeName() const;
};

// The facts of the volume holding `path` (a final link followed). Fails with errno.
struct VolumeFactsResult {
  std::optional<VolumeFacts> facts;
  int error = 0;
};
VolumeFactsResult volumeFactsForPath(const std::string& path);

// The file system's own UUID (the generic request, else btrfs's), as lower-case text; none
// where it keeps none or tells none.
std::optional<std::string> fileSystemUUIDOf(const std::string& path, std::string_view fsType);

}  // namespace ha
