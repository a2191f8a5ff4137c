// What the catalog records need beyond the metadata snapshot, on Linux (catalog_items.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/snapshots.h"
#include "filemanager/macfs/private_attributes.h"
#include "filemanager/macfs/resource_fork_overflow.h"

namespace ha::macfs {
namespace {

bool isDot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// The folder itself, never through a link: a link is "not a folder".
UniqueFd openFolderFd(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ELOOP) errno = ENOTDIR;
  return fd;
}

class LinuxFolderCursor final : public FolderCursor {
 public:
  explicit LinuxFolderCursor(DIR* dir) : dir_(dir) {}
  ~LinuxFolderCursor() override { ::closedir(dir_); }
  LinuxFolderCursor(const LinuxFolderCursor&) = delete;
  LinuxFolderCursor& operator=(const LinuxFolderCursor&) = delete;

  Result<std::optional<std::string>> next() override {
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (!e) {
        if (errno != 0) return Failure::fromErrno();
        return std::optional<std::string>();
      }
      if (isDot(e->d_name) || overflow::isOverflowStoreEntry(::dirfd(dir_), e->d_name) ||
          isSnapshotFolderEntry(::dirfd(dir_), e->d_name))
        continue;
      return std::optional<std::string>(e->d_name);
    }
  }

  Result<FolderTimes> times() override {
    struct statx x {};
    if (::statx(::dirfd(dir_), "", AT_EMPTY_PATH, STATX_MTIME | STATX_CTIME, &x) != 0) return Failure::fromErrno();
    return FolderTimes{{x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec}, {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec}};
  }

 private:
  DIR* dir_;
};

}  // namespace

Result<uint32_t> LinuxStore::entryCount(const std::string& path) {
  auto cursor = openFolder(path);
  if (!cursor) return Failure{cursor.error()};
  uint32_t count = 0;
  for (;;) {
    auto name = cursor.value()->next();
    if (!name) return Failure{name.error()};
    if (!*name) return count;
    ++count;
  }
}

Result<uint8_t> LinuxStore::userAccess(const std::string& path) {
  if (std::memchr(path.data(), 0, path.size())) return Failure{kDarwinEINVAL};
  uint8_t access = 0;
  for (auto [mode, bit] : {std::pair{R_OK, kAccessRead}, {W_OK, kAccessWrite}, {X_OK, kAccessExecute}}) {
    if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) {
      access |= bit;
    } else if (errno != EACCES && errno != EPERM && errno != EROFS && errno != ETXTBSY) {
      return Failure::fromErrno();
    }
  }
  return access;
}

Result<ForkSizes> LinuxStore::resourceForkSizes(const std::string& path) {
  if (std::memchr(path.data(), 0, path.size())) return Failure{kDarwinEINVAL};
  const ssize_t n = ::lgetxattr(path.c_str(), kResourceForkAttribute, nullptr, 0);
  if (n < 0) {
    const int error = errno;
    ForkSizes kept;
    if (error == ENODATA && overflow::isMarked(path) && overflow::sizes(path, &kept.logical, &kept.physical))
      return kept;
    if (error == ENODATA || error == ENOTSUP || error == EPERM) return ForkSizes{};
    errno = error;
    return Failure::fromErrno();
  }
  // The attribute takes no blocks of its own that the volume would tell: what it holds is
  // what it occupies.
  return ForkSizes{uint64_t(n), uint64_t(n)};
}

Status LinuxStore::setItemTimes(const std::string& path, const std::optional<Timestamp>& accessed,
                                const std::optional<Timestamp>& modified) {
  if (std::memchr(path.data(), 0, path.size())) return Failure{kDarwinEINVAL};
  auto timespecOf = [](const std::optional<Timestamp>& t) {
    struct timespec ts {};
    if (!t) {
      ts.tv_nsec = UTIME_OMIT;
    } else {
      ts.tv_sec = t->seconds;
      ts.tv_nsec = long(t->nanoseconds);
    }
    return ts;
  };
  const struct timespec times[2] = {timespecOf(accessed), timespecOf(modified)};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return Failure::fromErrno();
  return Done{};
}

Result<std::unique_ptr<FolderCursor>> LinuxStore::openFolder(const std::string& path) {
  if (std::memchr(path.data(), 0, path.size())) return Failure{kDarwinEINVAL};
  UniqueFd fd = openFolderFd(path);
  if (!fd) return Failure::fromErrno();
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return Failure::fromErrno();
  fd.release();  // the stream owns it now
  return std::unique_ptr<FolderCursor>(std::make_unique<LinuxFolderCursor>(dir));
}

}  // namespace ha::macfs
