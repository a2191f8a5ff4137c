#pragma once
// What the change feed and the change journal share of fanotify: marking a whole file
// system, reading a batch of events with folder handles and names, and turning a handle
// back into a path through an open folder of the volume.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "filemanager/macfs/mount_table.h"

namespace ha::macfs {

// Creations, deletions, moves, writes, closes after writing (the only sign of a write
// through a shared mapping) and attribute changes, of folders too, and renames as one event
// naming both places (where the kernel has them: 5.17).
uint64_t fanotifyChangeMask();

// Marks the whole file system of `folder` in `group`. btrfs refuses the mark through the
// mount of a subvolume (EXDEV): the mark then goes through a detached mount of the
// top-level subvolume of the same device, closed at once. A kernel without rename events
// gets the mask without them.
struct FileSystemMark {
  bool renames = false;  // the mask has rename events
  uint64_t fsid = 0;     // the file system ID the group's events of it carry (FanotifyEvent::fsid)
};
bool markFileSystem(int group, const std::string& folder, const MountEntry& mount, FileSystemMark* mark = nullptr);

// A detached mount of the top-level subvolume of a btrfs device (-1 when it cannot be made).
int openBtrfsTopLevel(const std::string& source);

// One event of a batch: the folder's handle (type, then bytes), the entry's name ("" or "."
// for the folder itself), the handle of the item itself when the group reports it (else
// empty), and the mask. A rename (FAN_RENAME) names the folder and name the item left in
// `handle` and `name`, and where it went in `newHandle` and `newName`.
struct FanotifyEvent {
  std::string handle;
  std::string name;
  std::string target;
  uint64_t mask;
  std::string newHandle;
  std::string newName;
  uint64_t fsid = 0;  // of the file system (a group may mark several)
};

// The events of one read; false on a dropped-events notice.
bool parseFanotifyBatch(const char* buffer, ssize_t length, std::vector<FanotifyEvent>& out);

// The path of a handle, reached through the folder `mountFd` of its volume: as the kernel
// names it from the process's root (for a detached mount: from that mount's root).
std::optional<std::string> resolveHandle(int mountFd, const std::string& handle);

// The status of the item of `handle`, reached through `mountFd`; none when it is gone.
std::optional<struct stat> statOfHandle(int mountFd, const std::string& handle);

// Whether `name` in the folder of `folderHandle` is still the item `item` (by device and inode).
bool nameHoldsItem(int mountFd, const std::string& folderHandle, const std::string& name, const struct stat& item);

// Adds to `paths` (handle to path from the root) the items a batch made, moved or removed
// whose handle it has not yet, each from its folder's path and its name in the last event of
// the batch that gives one. A move's old name is never taken: the item is no longer there.
void nameEventTargets(const std::vector<FanotifyEvent>& events, std::unordered_map<std::string, std::string>& paths);

}  // namespace ha::macfs
