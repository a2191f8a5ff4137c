// Binding a Unix-domain socket where nobody else can replace the path: a parent folder that
// we own with mode 0755, inside a sticky root-owned grandparent.
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/console_log.h"
#include "base/darwin_errno.h"
#include "base/errors.h"
#include "net/socket_connection.h"

namespace ha {

namespace {

// The folder part of a path: "/a/b" -> "/a", "/a" -> "/"; nothing without a "/".
std::optional<std::string> parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

int refuse(int code, const char* format, const std::string& path) {
  logError(format, path.c_str());
  return code;
}

}  // namespace

// Works from the outside in: the grandparent must keep others from renaming the parent, the parent
// must keep them from replacing the socket, and only then is the path bound. For /tmp/app/sock
// these are /tmp and /tmp/app. Returns 0 or a Darwin error number.
int safeBindUnixDomainSocket(int fd, const std::string& path) {
  // The copy into sun_path below has no length check of its own and relies on this one.
  if (path.size() >= kDomainSocketPathCapacity) {
    return refuse(kDarwinEINVAL, "SafeBindUnixDomainSocket: Input path too long (%s).", path);
  }
  const auto parent = parentOf(path);
  if (!parent || path == "/") {
    return refuse(kDarwinEINVAL, "SafeBindUnixDomainSocket: Can't get parent for path (%s).", path);
  }
  const auto grandparent = parentOf(*parent);
  // For /sock the parent is already the root, which parentOf would return as its own parent.
  if (!grandparent || *parent == "/") {
    return refuse(kDarwinEINVAL, "SafeBindUnixDomainSocket: Can't get grandparent for path (%s).", path);
  }

  struct stat info {};
  errno = 0;
  if (::stat(grandparent->c_str(), &info) != 0) {
    if (errno != 0) {
      // Taken before logging, which may change errno.
      const int code = lastDarwinErrno();
      logError("SafeBindUnixDomainSocket: stat failed on grandparent path (%s).", grandparent->c_str());
      return code;
    }
  } else if (!S_ISDIR(info.st_mode) || !(info.st_mode & S_ISVTX) || info.st_uid != 0) {
    return refuse(kDarwinEINVAL,
                  "SafeBindUnixDomainSocket: Grandparent directory (%s) is not a sticky root-owned directory.",
                  *grandparent);
  }

  // An existing folder is accepted here, as its owner, type and mode are checked below.
  if (::mkdir(parent->c_str(), 0755) != 0 && errno != EEXIST) {
    const int code = lastDarwinErrno();
    logError("SafeBindUnixDomainSocket: could not create parent path (%s).", parent->c_str());
    return code;
  }
  // lstat: a symbolic link in place of the parent is not a directory of ours.
  if (::lstat(parent->c_str(), &info) != 0) {
    const int code = lastDarwinErrno();
    logError("SafeBindUnixDomainSocket: stat failed on parent path (%s).", parent->c_str());
    return code;
  }
  if (info.st_uid != ::geteuid()) {
    return refuse(kDarwinEINVAL, "SafeBindUnixDomainSocket: Parent (%s) is not owned by us.", *parent);
  }
  if (!S_ISDIR(info.st_mode)) {
    return refuse(kDarwinEINVAL, "SafeBindUnixDomainSocket: Parent (%s) is not a directory.", *parent);
  }
  ::chmod(parent->c_str(), 0755);
  // The mode is read back because chmod's result is not looked at. Under a umask of 077, mkdir
  // makes the folder 0700 and chmod brings it to 0755.
  if (::lstat(parent->c_str(), &info) != 0 || (info.st_mode & 07777) != 0755) {
    return refuse(kDarwinEINVAL, "SafeBindUnixDomainSocket: Parent (%s) has wrong permissions.", *parent);
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // With an empty mask no permission bits are taken from the socket file, so other users can
  // connect. The mask belongs to the whole process and is restored whether or not bind succeeds. A
  // socket file left at the path would make bind fail, hence the unlink.
  const mode_t savedMask = ::umask(0);
  ::unlink(path.c_str());
  int code = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    code = lastDarwinErrno();
    logError("SafeBindUnixDomainSocket: bind request failed.");
  }
  ::umask(savedMask);
  return code;
}

}  // namespace ha
