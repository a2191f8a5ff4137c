/*
 * Answers requests to turn ownership on or off for a volume without changing anything on it.
 * Enabling finds the volume that contains the path and accepts only its exact mount point on a
 * listed file system; each refusal still leaves 0 as the last error.
 */
#include "filemanager/ops/volume_permissions.h"

#include <algorithm>

#include "base/console_log.h"

namespace ha::ops {
namespace {

constexpr int32_t kNotPossible = 1;

// The mount point is compared as text, so "/mnt/a//" must become "/mnt/a"; the size test keeps "/"
// from becoming empty.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

constexpr std::string_view kOwnerKeepingFileSystems[] = {"bcachefs", "btrfs", "ext2",    "ext3", "ext4", "f2fs",
                                                         "jfs",      "nilfs2", "reiserfs", "tmpfs", "xfs",  "zfs"};

}  // namespace

bool fileSystemHonoursOwners(std::string_view fsType) {
  return std::find(std::begin(kOwnerKeepingFileSystems), std::end(kOwnerKeepingFileSystems), fsType) !=
         std::end(kOwnerKeepingFileSystems);
}

Outcome<int32_t> enablePermissionsOnVolume(VLFileManager&, macfs::Store& store,
                                           const std::optional<std::string>& volume) {
  if (!volume || volume->empty()) return {kNotPossible, LastError::code(0)};
  const std::string path = withoutTrailingSlashes(*volume);
  auto mounted = store.volumeContaining(path);
  // A folder inside a volume, such as "/mnt/a/b" on "/mnt/a", is refused here.
  if (!mounted || mounted->mountPoint != path) return {kNotPossible, LastError::code(0)};
  if (!fileSystemHonoursOwners(mounted->fsType)) {
    logMessage("Cannot enable ownership on " + path + ": its file system (" + mounted->fsType +
               ") keeps no owners");
    return {kNotPossible, LastError::code(0)};
  }
  return {0, LastError::code(0)};
}

Outcome<int32_t> disablePermissionsOnVolume(VLFileManager&, macfs::Store&, const std::optional<std::string>&) {
  return {kNotPossible, LastError::code(0)};
}

}  // namespace ha::ops
