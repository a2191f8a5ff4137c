#include "filemanager/macfs/linux_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>

#include "base/darwin_errno.h"
#include "base/errors.h"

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

std::shared_ptr<Store> linuxStore() {
  static const auto store = std::make_shared<LinuxStore>();
  return store;
}

}  // namespace ha::macfs
