/*
 * Answers volume questions from the mount helpers and unmounts volumes, with failures given as
 * Darwin errno values.
 */
#include <sys/mount.h>

#include "base/darwin_errno.h"
#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::macfs {

Result<VolumeFacts> LinuxStore::volumeFacts(const std::string& path) {
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  auto r = volumeFactsForPath(path);
  if (!r.facts) return Failure{darwinErrno(r.error)};
  // The root folder's birth time stands for the volume's creation date.
  if (auto root = itemStatus(r.facts->mountPoint); root && root->created) r.facts->createdSeconds = root->created->seconds;
  return std::move(*r.facts);
}

MountTable LinuxStore::mountTable() { return MountTable::current(); }

Status LinuxStore::unmountVolume(const std::string& mountPoint) {
  if (holdsNul(mountPoint)) return Failure{kDarwinEINVAL};
  // A final link is refused rather than followed, and with neither force nor lazy detach asked
  // for, a mount still in use fails with EBUSY and stays.
  if (::umount2(mountPoint.c_str(), UMOUNT_NOFOLLOW) != 0) return Failure::fromErrno();
  return Done{};
}

}  // namespace ha::macfs
