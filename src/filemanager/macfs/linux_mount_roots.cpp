// Mount roots by the kernel's own mark (statx), never by comparing devices: a btrfs
// subvolume has a device number of its own without being mounted.
#include <fcntl.h>
#include <sys/stat.h>

#include "base/darwin_errno.h"
#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::macfs {

Result<bool> LinuxStore::isMountRoot(const std::string& path) {
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  struct statx x {};
  const PathAt at = pathAt(path);
  if (::statx(at.dirfd, at.name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, &x) != 0) return Failure::fromErrno();
  return (x.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (x.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

}  // namespace ha::macfs
