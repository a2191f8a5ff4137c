// Exchanging items and the identity of descriptors (item_exchange.h).
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::macfs {

// Swaps two items in one atomic step, so neither name is ever missing, and reads the inode number
// behind an open descriptor. Both items must exist on the same mounted file system, or the swap
// fails.
Status LinuxStore::exchangeItems(const std::string& a, const std::string& b) {
  if (holdsNul(a) || holdsNul(b)) return Failure{kDarwinEINVAL};
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return Failure::fromErrno();
  return Done{};
}

Result<uint64_t> LinuxStore::inodeOfDescriptor(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failure::fromErrno();
  return uint64_t(st.st_ino);
}

}  // namespace ha::macfs
