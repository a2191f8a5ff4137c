#pragma once
// The volume that holds an item, and the status of a volume in the platform's terms.
#include <cstdint>
#include <optional>
#include <string>

#include "filemanager/macfs/result.h"

namespace ha::macfs {

struct MountedVolume {
  int16_t refNum = 0;   // the client's volume reference number (mount_table.h)
  uint64_t device = 0;  // as ItemStatus::device
  uint64_t rootInode = 0;
  std::string mountPoint;
  std::string fsType;
  std::string source;
};

// Catalog IDs of items: the volume's root folder is 2 and its parent 1, as on the client's
// platform; every other item has the low 32 bits of its inode number.
inline constexpr uint32_t kRootFolderID = 2;
inline constexpr uint32_t kRootParentID = 1;

// What statfs tells, with the platform's flags and names already chosen.
struct VolumeStatus {
  uint32_t blockSize = 0;  // the fundamental block size
  int32_t ioSize = 0;      // the preferred transfer size
  uint64_t blocks = 0, freeBlocks = 0, availableBlocks = 0, files = 0, freeFiles = 0;
  int32_t fsid[2] = {0, 0};
  uint32_t owner = 0;   // the owner of the mount point
  uint32_t type = 0;    // the Linux file-system magic number
  uint32_t flags = 0;   // the platform's MNT_* bits
  std::string fsTypeName, mountPoint, source;
  // The format capabilities and the mask of the bits that are known; absent where the
  // file-system type is not in the table.
  std::optional<std::pair<uint32_t, uint32_t>> formatCapabilities;
};

class Volumes {
 public:
  virtual ~Volumes() = default;
  // The volume of the item at `path` itself (a final link is not followed). Darwin errno.
  virtual Result<MountedVolume> volumeContaining(const std::string& path) = 0;
  // statfs of `path` (following a final link). Darwin errno.
  virtual Result<VolumeStatus> volumeStatus(const std::string& path) = 0;
};

}  // namespace ha::macfs
