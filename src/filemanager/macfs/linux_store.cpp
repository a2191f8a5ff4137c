#include "filemanager/macfs/linux_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

#include "base/darwin_errno.h"
#include "base/errors.h"
#include "base/unique_fd.h"

namespace ha::macfs {
namespace {

ItemKind kindOfMode(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return ItemKind::File;
    case S_IFDIR:
      return ItemKind::Directory;
    case S_IFLNK:
      return ItemKind::SymbolicLink;
    default:
      return ItemKind::Other;
  }
}

Timestamp timestampOf(const struct statx_timestamp& t) { return {t.tv_sec, t.tv_nsec}; }

bool holdsNul(const std::string& path) { return std::memchr(path.data(), 0, path.size()) != nullptr; }

}  // namespace

Failure Failure::fromErrno() { return Failure{lastDarwinErrno()}; }

Result<ItemStatus> LinuxStore::itemStatus(const std::string& path) {
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  struct statx x {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &x) != 0)
    return Failure::fromErrno();
  ItemStatus s;
  s.kind = kindOfMode(x.stx_mode);
  s.mode = x.stx_mode;
  s.linkCount = x.stx_nlink;
  s.userID = x.stx_uid;
  s.groupID = x.stx_gid;
  s.size = x.stx_size;
  s.blocks = x.stx_blocks;
  s.inode = x.stx_ino;
  s.device = uint64_t(x.stx_dev_major) << 32 | x.stx_dev_minor;
  s.accessed = timestampOf(x.stx_atime);
  s.modified = timestampOf(x.stx_mtime);
  s.changed = timestampOf(x.stx_ctime);
  if (x.stx_mask & STATX_BTIME) s.created = timestampOf(x.stx_btime);
  return s;
}

Result<std::string> LinuxStore::linkDestination(const std::string& path) {
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return Failure::fromErrno();
    if (size_t(n) < text.size()) {
      text.resize(size_t(n));
      return text;
    }
    text.resize(text.size() * 2);  // the text may have been cut: read it again with room to spare
  }
}

Status LinuxStore::createDirectory(const std::string& path, uint32_t permissions) {
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  if (::mkdir(path.c_str(), permissions & 07777) != 0) return Failure::fromErrno();
  // The umask may have narrowed the mode; set it on the folder just made, never through a link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::fchmod(fd.get(), permissions & 07777) != 0) return Failure::fromErrno();
  return Done{};
}

std::shared_ptr<Store> linuxStore() {
  static const auto store = std::make_shared<LinuxStore>();
  return store;
}

}  // namespace ha::macfs
