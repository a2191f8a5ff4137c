// Opening forks on Linux (forks.h).
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"

namespace ha::macfs {
namespace {

bool pathHoldsNul(const std::string& path) { return std::memchr(path.data(), 0, path.size()) != nullptr; }

// A descriptor of a regular file only: a folder, device or socket is no fork.
Result<UniqueFd> regularFile(UniqueFd fd) {
  if (!fd) {
    if (errno == EISDIR) return Failure{kNotAFileErr};
    return Failure::fromErrno();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure::fromErrno();
  if (!S_ISREG(st.st_mode)) return Failure{kNotAFileErr};
  return fd;
}

}  // namespace

Result<UniqueFd> LinuxStore::openDataFork(const Item& item, bool forWriting) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  return openFileAtPath(*path, forWriting ? 3 : 1);
}

Result<UniqueFd> LinuxStore::openFileAtPath(const std::string& path, int access) {
  if (pathHoldsNul(path)) return Failure{kDarwinEINVAL};
  const int how = (access & 3) == 3 ? O_RDWR : (access & 3) == 2 ? O_WRONLY : O_RDONLY;
  return regularFile(UniqueFd(::open(path.c_str(), how | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)));
}

Result<UniqueFd> LinuxStore::createFileAtPath(const std::string& path, uint32_t mode, bool truncate) {
  if (pathHoldsNul(path)) return Failure{kDarwinEINVAL};
  const int how = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_EXCL);
  UniqueFd fd(::open(path.c_str(), how, mode));
  if (!fd) return Failure::fromErrno();
  // The mode given at creation is narrowed by the umask (a file emptied keeps its own).
  if (!truncate && ::fchmod(fd.get(), mode) != 0) return Failure::fromErrno();
  return fd;
}

}  // namespace ha::macfs
