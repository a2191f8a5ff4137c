// What the catalog records need beyond the metadata snapshot, on Linux (catalog_items.h).
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/linux_folder_cursor.h"
#include "filemanager/macfs/linux_item_calls.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/snapshots.h"
#include "filemanager/macfs/private_attributes.h"
#include "filemanager/macfs/resource_fork_overflow.h"
#include "filemanager/macfs/xattr_calls.h"

namespace ha::macfs {
namespace {

// A time for utimensat and futimens; an absent one is left as it is.
struct timespec timespecOf(const std::optional<Timestamp>& t) {
  struct timespec ts {};
  if (!t) {
    ts.tv_nsec = UTIME_OMIT;
  } else {
    ts.tv_sec = t->seconds;
    ts.tv_nsec = long(t->nanoseconds);
  }
  return ts;
}

// The folder itself, never through a link: a link is "not a folder".
UniqueFd openFolderFd(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ELOOP) errno = ENOTDIR;
  return fd;
}

}  // namespace

bool LinuxFolderCursor::isDot(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

Result<std::optional<std::string>> LinuxFolderCursor::next() {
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

bool LinuxFolderCursor::accessFollowsMode() {
  std::call_once(accessAsked_, [&] {
    struct statfs fs {};
    accessFollowsMode_ = ::fstatfs(::dirfd(dir_), &fs) == 0 &&
                         (fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC ||
                          fs.f_type == BTRFS_SUPER_MAGIC || fs.f_type == TMPFS_MAGIC);
  });
  return accessFollowsMode_;
}

const std::optional<LinuxFolderCursor::Device>& LinuxFolderCursor::deviceGrantingAll() {
  std::call_once(grantingAsked_, [&] {
    struct statx x {};
    struct statvfs mount {};
    // A folder's own access says nothing of running its files: a mount without execution
    // refuses that for files alone.
    if (accessFollowsMode() && ::faccessat(::dirfd(dir_), ".", R_OK | W_OK | X_OK, AT_EACCESS) == 0 &&
        ::fstatvfs(::dirfd(dir_), &mount) == 0 && !(mount.f_flag & ST_NOEXEC) &&
        ::statx(::dirfd(dir_), "", AT_EMPTY_PATH, STATX_TYPE, &x) == 0)
      deviceGrantingAll_ = Device{x.stx_dev_major, x.stx_dev_minor};
  });
  return deviceGrantingAll_;
}

Result<FolderTimes> LinuxFolderCursor::times() {
  struct statx x {};
  if (::statx(::dirfd(dir_), "", AT_EMPTY_PATH, STATX_MTIME | STATX_CTIME, &x) != 0) return Failure::fromErrno();
  return FolderTimes{{x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec}, {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec}};
}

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

Result<uint8_t> userAccessAt(const UserAccessAsk& ask) {
  auto granted = [&](int mode) { return ::faccessat(ask.dirfd, ask.name, mode, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0; };
  // A regular file without an execute bit is no one's to execute (root's included) where the
  // generic check decides.
  const bool executeRefused = ask.mode && ask.executeFollowsMode && (*ask.mode & S_IFMT) == S_IFREG && !(*ask.mode & 0111);
  if (ask.mode) {
    // The kernel grants several bits together only when it grants each: a folder or a
    // program is mostly all three, other files read and write.
    if ((*ask.mode & 0111) && granted(R_OK | W_OK | X_OK)) return uint8_t(kAccessRead | kAccessWrite | kAccessExecute);
    if (!(*ask.mode & 0111) && granted(R_OK | W_OK)) {
      if (executeRefused) return uint8_t(kAccessRead | kAccessWrite);
      if (granted(X_OK)) return uint8_t(kAccessRead | kAccessWrite | kAccessExecute);
      if (errno != EACCES && errno != EPERM && errno != EROFS && errno != ETXTBSY) return Failure::fromErrno();
      return uint8_t(kAccessRead | kAccessWrite);
    }
  }
  uint8_t access = 0;
  for (auto [mode, bit] : {std::pair{R_OK, kAccessRead}, {W_OK, kAccessWrite}, {X_OK, kAccessExecute}}) {
    if (mode == X_OK && executeRefused) continue;
    if (granted(mode)) {
      access |= bit;
    } else if (errno != EACCES && errno != EPERM && errno != EROFS && errno != ETXTBSY) {
      return Failure::fromErrno();
    }
  }
  return access;
}

Result<uint8_t> LinuxStore::userAccess(const std::string& path) {
  if (std::memchr(path.data(), 0, path.size())) return Failure{kDarwinEINVAL};
  const PathAt at = pathAt(path);
  return userAccessAt({at.dirfd, at.name, std::nullopt});
}

Result<ForkSizes> LinuxStore::resourceForkSizes(const std::string& path) {
  if (std::memchr(path.data(), 0, path.size())) return Failure{kDarwinEINVAL};
  const ssize_t n = xattr::getRaw(path, kResourceForkAttribute, nullptr, 0, LinkMode::Link);
  if (n < 0) {
    const int error = errno;
    ForkSizes kept;
    if ((error == ENODATA || error == ENOTSUP) && overflow::isMarked(path) &&
        overflow::sizes(path, &kept.logical, &kept.physical))
      return kept;
    if (error == ENODATA || error == ENOTSUP || error == EPERM) return ForkSizes{};
    errno = error;
    return Failure::fromErrno();
  }
  // The attribute takes no blocks of its own that the volume would tell: what it holds is
  // what it occupies.
  return ForkSizes{uint64_t(n), uint64_t(n)};
}

Status LinuxStore::setItemTimes(const std::string& given, const std::optional<Timestamp>& accessed,
                                const std::optional<Timestamp>& modified) {
  const std::string path = itemPath(given);  // a final "/" names the item itself
  if (std::memchr(path.data(), 0, path.size())) return Failure{kDarwinEINVAL};
  const struct timespec times[2] = {timespecOf(accessed), timespecOf(modified)};
  const PathAt at = pathAt(path);
  if (::utimensat(at.dirfd, at.name, times, AT_SYMLINK_NOFOLLOW) != 0) return Failure::fromErrno();
  return Done{};
}

Status LinuxStore::setTimesOfOpenFile(int fd, const std::string&, const std::optional<Timestamp>& accessed,
                                      const std::optional<Timestamp>& modified) {
  const struct timespec times[2] = {timespecOf(accessed), timespecOf(modified)};
  if (::futimens(fd, times) != 0) return Failure::fromErrno();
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
