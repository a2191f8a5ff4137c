#pragma once
// The trash of the process's effective user, as the freedesktop.org Trash specification
// lays it out: a trash folder holds "files" (the items) and "info" (one "<name>.trashinfo"
// per item, saying where it was and when it was trashed).
//
// Which trash: the home trash (the user's home from NSS + ".local/share/Trash", under the
// system root of SystemPaths) for an item on the home trash's file system; else, at the
// top of the item's mount, "$topdir/.Trash/$uid" when "$topdir/.Trash" is a sticky folder
// and no link; else "$topdir/.Trash-$uid". Folders missing are made 0700; a user's folder
// that is a link or belongs to someone else is refused (13, EACCES). The info file is
// created exclusively first, which claims the name, and the item then renamed into "files"
// without replacing; an item is never copied to another volume.
#include <ctime>
#include <string>

#include "filemanager/macfs/result.h"

namespace ha::macfs {

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves the item at `path` (a final link itself) into its trash: the path it has there.
  // A name taken in the trash is followed by ".2", ".3", ... Darwin errno on failure.
  virtual Result<std::string> moveToTrash(const std::string& path) = 0;
};

// The text of an info file: "Path" percent-encoded (every byte but letters, digits,
// "-_.~" and "/"), "DeletionDate" in local time as YYYY-MM-DDThh:mm:ss.
std::string trashInfoText(const std::string& originalPath, std::time_t deleted);

}  // namespace ha::macfs
