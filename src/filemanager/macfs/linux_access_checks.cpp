// Access tests on Linux: faccessat with the effective IDs, and the folder rules of unlink.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::macfs {
namespace {

Status kernelAccess(const std::string& path, int mode, int flags) {
  if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS | flags) != 0) return Failure::fromErrno();
  return Done{};
}

}  // namespace

bool LinuxStore::runsAsRoot() { return ::geteuid() == 0; }

// Read, Write and Execute are the kernel's answer for the path itself; Delete leaves the switch,
// since unlinking depends on the parent folder, not on the item's own mode.
Status LinuxStore::checkAccess(const std::string& path, AccessTest test) {
  // c_str() would end at an embedded NUL, so "a\0b" would be tested as "a".
  if (std::memchr(path.data(), 0, path.size())) return Failure{kDarwinEINVAL};
  switch (test) {
    case AccessTest::Read: return kernelAccess(path, R_OK, 0);
    case AccessTest::Write: return kernelAccess(path, W_OK, 0);
    case AccessTest::Execute: return kernelAccess(path, X_OK, 0);
    case AccessTest::Delete: break;
  }
  auto item = itemStatus(path);
  if (!item) return Failure{item.error()};
  std::string folder = splitPath(path).parent;
  if (folder.empty()) folder = ".";
  auto parent = itemStatus(folder);
  if (!parent) return Failure{parent.error()};
  // Removing an entry takes both write and search permission on its folder.
  if (auto searchable = kernelAccess(folder, W_OK | X_OK, 0); !searchable) return searchable;
  const uid_t me = ::geteuid();
  // In a sticky folder (mode 1777, owner 0), user 502 gets EACCES for an item of user 501.
  if ((parent->mode & S_ISVTX) && me != 0 && me != item->userID && me != parent->userID)
    return Failure{kDarwinEACCES};
  return Done{};
}

}  // namespace ha::macfs
