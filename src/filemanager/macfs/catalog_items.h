#pragma once
// What the catalog records need from the file system beyond the metadata snapshot of
// metadata.h: a folder's entry count, the caller's own access, the resource fork's sizes,
// the access and modification times, and folders read entry by entry. Failures carry the
// Darwin errno. Every call acts on the item itself: a final symbolic link is never followed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "filemanager/macfs/forks.h"
#include "filemanager/macfs/item_status.h"
#include "filemanager/macfs/result.h"

namespace ha::macfs {

// The times that tell whether a folder's list of entries changed.
struct FolderTimes {
  Timestamp modified, changed;
  friend bool operator==(const FolderTimes&, const FolderTimes&) = default;
};

// An open folder read one entry at a time; the folder stays open (one descriptor) until the
// cursor goes, and keeps being read after a rename of the folder.
class FolderCursor {
 public:
  virtual ~FolderCursor() = default;
  // The next entry's name, in the volume's order; "." and ".." never; nothing at the end.
  virtual Result<std::optional<std::string>> next() = 0;
  // The folder's modification and change times now.
  virtual Result<FolderTimes> times() = 0;
};

// Access bits of userAccess().
inline constexpr uint8_t kAccessRead = 4;
inline constexpr uint8_t kAccessWrite = 2;
inline constexpr uint8_t kAccessExecute = 1;

class CatalogItems {
 public:
  virtual ~CatalogItems() = default;
  // The entries of the folder at `path`, "." and ".." not counted.
  virtual Result<uint32_t> entryCount(const std::string& path) = 0;
  // The access the process has to the item (read 4, write 2, execute 1), as the kernel
  // decides it for the effective IDs: an immutable item or a read-only volume is not writable.
  virtual Result<uint8_t> userAccess(const std::string& path) = 0;
  // The resource fork's logical and physical sizes; 0 and 0 when the item has none.
  virtual Result<ForkSizes> resourceForkSizes(const std::string& path) = 0;
  // Sets the access and the modification time; an absent time stays as it is.
  virtual Status setItemTimes(const std::string& path, const std::optional<Timestamp>& accessed,
                              const std::optional<Timestamp>& modified) = 0;
  // The same for a regular file the caller made and holds open as `fd` (`path` names it),
  // through the descriptor. By default, by `path`.
  virtual Status setTimesOfOpenFile(int fd, const std::string& path, const std::optional<Timestamp>& accessed,
                                    const std::optional<Timestamp>& modified) {
    (void)fd;
    return setItemTimes(path, accessed, modified);
  }
  // A cursor over the folder at `path`; 20 (ENOTDIR) for anything else, a link included.
  virtual Result<std::unique_ptr<FolderCursor>> openFolder(const std::string& path) = 0;
};

}  // namespace ha::macfs
