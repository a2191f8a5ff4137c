#pragma once
// Folders held open while a walk works inside them (the background delete). The walk lists
// and removes entries relative to a held folder and holds each folder beneath with
// O_NOFOLLOW, so a folder swapped for a symbolic link after it was looked at can never
// lead the walk, or a removal, out of the tree. Failures carry the Darwin errno.
//
// A walk holds a folder only while it works beneath it, so the folders it holds, each
// beneath the one held before, form one trail, of which only a few are open at a time,
// whatever the depth: the others are opened again when used, by the names the walk went
// down by, and only as the very folders held. A folder held more than 16 levels above the
// deepest one held cannot be used (EINVAL) until the walk is back up near it. As the walks
// go one call deeper for each folder, a folder is not held (63, ENAMETOOLONG) where the
// walk's thread has too little stack left to go on.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "filemanager/macfs/own_process_paths.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/result.h"

namespace ha::macfs {

class HeldFolder {
 public:
  virtual ~HeldFolder() = default;
  // A path naming the entry `name` (one component) through this held folder, whatever has
  // become of the folder's own path meanwhile. Store calls that never follow a final link
  // (metadata with LinkMode::Link, changeMode, setFlags, removeAcl) act on that entry itself.
  virtual std::string entryPath(const std::string& name) const = 0;
  // The folder held: its volume (as ItemStatus::device gives it), its inode, and its path
  // now as the kernel names the open folder (no link on the way), for a note that a later
  // run finds it by. 45 (ENOTSUP) where the store cannot tell.
  struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string path;
  };
  virtual Result<Identity> identity() const { return Failure{kDarwinENOTSUP}; }
  // A path naming this held folder itself the same way: the folder, never a link ("/." makes
  // the kernel resolve the descriptor's own link).
  virtual std::string ownPath() const { return entryPath("."); }
};

// Whether `path` is one a held folder of this process gives for itself (ownPath): to be taken
// as it is, never standardized into the text of the descriptor's link and looked up again.
inline bool isHeldFolderOwnPath(std::string_view path) {
  return path.ends_with("/.") && isOwnDescriptorPath(path.substr(0, path.size() - 2));
}

class HeldFolders {
 public:
  virtual ~HeldFolders() = default;
  // Holds the folder at `path`, looked up by name as the caller gave it (one this process may
  // search but not read too: its entries can then be reached, not listed).
  virtual Result<std::unique_ptr<HeldFolder>> holdFolder(const std::string& path) = 0;
  // Holds the folder a client's `path` names (`which`: the path itself, or the folder of the
  // item it names) the way own_process_paths.h opens it: -50 (kParamErr) where the path
  // reaches this process's own entry of /proc, so that what is held is what was checked. A
  // path that names no item in a folder ("/", "") holds no folder of its item: none (null),
  // for the caller to answer as it answers such a path.
  virtual Result<std::unique_ptr<HeldFolder>> holdClientFolder(const std::string& path, ClientFolderOf which) = 0;
  // Holds the folder at the absolute `path` only where no symbolic link is on the way (62,
  // ELOOP): for a path the agent wrote down itself, which a later look must not let anyone
  // redirect.
  virtual Result<std::unique_ptr<HeldFolder>> holdFolderWithoutLinks(const std::string& path) = 0;
  // Holds the folder entry `name` of `folder` without following a link: 62 (ELOOP) or
  // 20 (ENOTDIR) when the entry is no folder (any more).
  virtual Result<std::unique_ptr<HeldFolder>> holdFolderEntry(const HeldFolder& folder, const std::string& name) = 0;
  // The same for a walk that removes or repairs: another volume mounted on the entry is no
  // part of the tree, so it is not held and fails with 16 (EBUSY), as its removal would.
  virtual Result<std::unique_ptr<HeldFolder>> holdFolderEntryToRemove(const HeldFolder& folder,
                                                                      const std::string& name) = 0;
  // Whether the entry `name` of `folder` is the mount point of another volume (a folder or
  // a file mounted there), which a walk that removes or repairs leaves alone.
  virtual bool isMountPointEntry(const HeldFolder& folder, const std::string& name) = 0;
  // The entry names of a held folder, "." and ".." left out.
  virtual Result<std::vector<std::string>> heldFolderNames(const HeldFolder& folder) = 0;
  // Removes the entry `name` of `folder`: an empty folder when `isFolder`, else anything
  // that is no folder (a link itself, never what it points to).
  virtual Status removeHeldEntry(const HeldFolder& folder, const std::string& name, bool isFolder) = 0;
};

}  // namespace ha::macfs
