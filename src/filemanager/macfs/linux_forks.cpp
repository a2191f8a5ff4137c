// Opening forks on Linux (forks.h).
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"

namespace ha::macfs {
namespace {

bool pathHoldsNul(const std::string& path) { return std::memchr(path.data(), 0, path.size()) != nullptr; }

// The process's umask, read once before any thread runs (reading it with umask() would
// change it for a moment); every bit when it cannot be read.
uint32_t umaskAtStart() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Umask:", 0) == 0) return uint32_t(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 07777;
}
const uint32_t kUmask = umaskAtStart();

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
  const PathAt at = pathAt(path);
  return regularFile(UniqueFd(::openat(at.dirfd, at.name, how | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)));
}

Result<UniqueFd> LinuxStore::createFileAtPath(const std::string& path, uint32_t mode, bool truncate) {
  if (pathHoldsNul(path)) return Failure{kDarwinEINVAL};
  const int how = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_EXCL);
  const PathAt at = pathAt(path);
  UniqueFd fd(::openat(at.dirfd, at.name, how, mode));
  if (!fd) return Failure::fromErrno();
  // The mode given at creation is narrowed by the umask (a file emptied keeps its own).
  if (!truncate && ::fchmod(fd.get(), mode) != 0) return Failure::fromErrno();
  return fd;
}

Result<UniqueFd> LinuxStore::createFileWhereNoDefaultAcl(const std::string& path, uint32_t mode) {
  if ((mode & kUmask) != 0 || pathHoldsNul(path)) return createFileAtPath(path, mode, false);
  const PathAt at = pathAt(path);
  UniqueFd fd(::openat(at.dirfd, at.name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Failure::fromErrno();
  return fd;
}

Result<UniqueFd> LinuxStore::createUnnamedFileAt(int folder, uint32_t mode, bool noDefaultAcl) {
  UniqueFd fd(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (!fd) return Failure::fromErrno();
  // Narrowed by the umask or a default ACL of the folder as a named file is.
  if (!(noDefaultAcl && (mode & kUmask) == 0) && ::fchmod(fd.get(), mode) != 0) return Failure::fromErrno();
  return fd;
}

Status LinuxStore::nameUnnamedFileAt(int fd, int folder, const std::string& name) {
  if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return Done{};
  // Naming by descriptor takes the capability to look up any item; without it, the
  // descriptor's link in /proc names the same file.
  if (errno != ENOENT) return Failure::fromErrno();
  const std::string byProc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, byProc.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return Failure::fromErrno();
  return Done{};
}

}  // namespace ha::macfs
