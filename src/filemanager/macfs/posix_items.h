#pragma once
// The POSIX changes of an item by path that have no Mac metadata of their own. Failures
// carry the Darwin errno.
#include <cstdint>
#include <string>

#include "filemanager/macfs/result.h"

namespace ha::macfs {

class PosixItems {
 public:
  virtual ~PosixItems() = default;
  // lchown: a final symbolic link itself. IDs are this machine's.
  virtual Status changeOwner(const std::string& path, uint32_t user, uint32_t group) = 0;
  // A hard link `newPath` to the item at `existing` (a final link of `existing` itself).
  virtual Status makeHardLink(const std::string& existing, const std::string& newPath) = 0;
  // The permission bits (07777 of `mode`). A final symbolic link has no mode of its own
  // here: the call does nothing and succeeds, and never changes what the link points to.
  virtual Status changeMode(const std::string& path, uint32_t mode) = 0;
  // The same two for a regular file the caller made and holds open as `fd` (`path` names
  // it): through the descriptor, with no look-up of the path. By default, by `path`.
  virtual Status changeOwnerOfOpenFile(int fd, const std::string& path, uint32_t user, uint32_t group) {
    (void)fd;
    return changeOwner(path, user, group);
  }
  virtual Status changeModeOfOpenFile(int fd, const std::string& path, uint32_t mode) {
    (void)fd;
    return changeMode(path, mode);
  }
};

}  // namespace ha::macfs
