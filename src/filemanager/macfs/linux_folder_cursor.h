#pragma once
// The Linux store's folder cursor: a directory stream on the folder's descriptor, which the
// store's reads of entries use as the folder their names are relative to. Internal to macfs/.
#include <dirent.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "filemanager/macfs/catalog_items.h"
#include "filemanager/macfs/file_handle_room.h"

namespace ha::macfs {

class LinuxFolderCursor final : public FolderCursor {
 public:
  explicit LinuxFolderCursor(DIR* dir) : dir_(dir) {}
  ~LinuxFolderCursor() override { ::closedir(dir_); }
  LinuxFolderCursor(const LinuxFolderCursor&) = delete;
  LinuxFolderCursor& operator=(const LinuxFolderCursor&) = delete;

  Result<std::optional<std::string>> next() override;
  Result<FolderTimes> times() override;

  int descriptor() const { return ::dirfd(dir_); }

  // The folder's own file handle, read once for all its entries' references.
  using Handle = FileHandle;
  std::optional<std::optional<Handle>> folderHandle;

  // Whether the folder's file system leaves access to the kernel's generic check of mode,
  // owner and access list (ext2/3/4, xfs, btrfs, tmpfs; not network or user-space file
  // systems, which may answer otherwise), asked once (also by a thread reading ahead).
  bool accessFollowsMode();

  // The folder's device, where a process with full disk access is granted every access to
  // the items on it and the folder's own mount by the generic check alone: the file system
  // leaves access to it, the folder itself is granted all (so neither its mount, its volume,
  // a btrfs subvolume nor a security module refuses writing there) and its mount lets files
  // run; none otherwise.
  // Asked once (also by a thread reading ahead).
  struct Device {
    uint32_t major = 0;
    uint32_t minor = 0;
  };
  const std::optional<Device>& deviceGrantingAll();

 private:
  static bool isDot(const char* name);
  std::once_flag accessAsked_;
  bool accessFollowsMode_ = false;
  std::once_flag grantingAsked_;
  std::optional<Device> deviceGrantingAll_;
  DIR* dir_;
};

}  // namespace ha::macfs
