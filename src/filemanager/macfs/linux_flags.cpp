// The BSD flags of items on Linux (flags.h says what is kept where).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/linux_item_calls.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/private_attributes.h"
#include "filemanager/macfs/xattr_calls.h"

namespace ha::macfs {
namespace {

constexpr uint32_t kImmutableBits = kUserImmutable | kSystemImmutable;
constexpr uint32_t kAppendBits = kUserAppend | kSystemAppend;
constexpr int kInodeBits = FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL;

struct Look {
  uint32_t mode = 0;
  uint64_t attributes = 0;
  uint64_t supported = 0;
};

std::optional<Look> look(const std::string& path, LinkMode mode) {
  struct statx x {};
  int flags = AT_NO_AUTOMOUNT | (mode == LinkMode::Link ? AT_SYMLINK_NOFOLLOW : 0);
  const PathAt at = pathAt(path);
  if (::statx(at.dirfd, at.name, flags, STATX_TYPE, &x) != 0) return std::nullopt;
  return Look{x.stx_mode, x.stx_attributes, x.stx_attributes_mask};
}

bool holdsInodeFlags(uint32_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

std::optional<uint32_t> storedWord(const std::string& path, LinkMode mode) {
  auto b = xattr::get(path, kPrivateFlagsAttribute, mode, 4);
  if (!b || b->size() != 4) return std::nullopt;
  return uint32_t((*b)[0]) | uint32_t((*b)[1]) << 8 | uint32_t((*b)[2]) << 16 | uint32_t((*b)[3]) << 24;
}

// Writes (or, for a word Linux holds whole in inode flags, removes) the stored word, through
// the descriptor when there is one.
int writeWord(const std::string& path, int fd, LinkMode mode, uint32_t word) {
  const Bytes b = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
  if ((word & ~kUserNoDump) == 0) {
    int r = fd < 0 ? xattr::remove(path, kPrivateFlagsAttribute, mode) : ::fremovexattr(fd, kPrivateFlagsAttribute);
    if (r == 0 || errno == ENODATA || errno == ENOTSUP) return 0;
    // A process without CAP_SYS_ADMIN is refused even where no word is kept; a word it
    // cannot see is one it never read, so there is nothing of its own to remove.
    if (errno != EPERM) return r;
    if (!storedWord(path, mode)) return 0;
    errno = EPERM;
    return r;
  }
  if (fd < 0) return xattr::set(path, kPrivateFlagsAttribute, b, mode);
  return ::fsetxattr(fd, kPrivateFlagsAttribute, b.data(), b.size(), 0);
}

}  // namespace

uint32_t reconciledFlags(uint32_t word, uint32_t mode, uint64_t attributes, uint64_t supported) {
  if (holdsInodeFlags(mode)) {
    auto reconcile = [&](uint64_t attribute, uint32_t bits, uint32_t otherwise) {
      if (!(supported & attribute)) return;
      if (!(attributes & attribute))
        word &= ~bits;
      else if (!(word & bits))
        word |= otherwise;
    };
    reconcile(STATX_ATTR_IMMUTABLE, kImmutableBits, kSystemImmutable);
    reconcile(STATX_ATTR_APPEND, kAppendBits, kSystemAppend);
    reconcile(STATX_ATTR_NODUMP, kUserNoDump, kUserNoDump);
  }
  return word & ~kUserCompressed;
}

Result<uint32_t> LinuxStore::flags(const Item& item, LinkMode mode) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  auto l = look(*path, mode);
  if (!l) return Failure::fromErrno();
  return reconciledFlags(storedWord(*path, mode).value_or(0), l->mode, l->attributes, l->supported);
}

Status LinuxStore::setFlags(const Item& item, uint32_t flags, LinkMode mode) {
  flags &= ~kUserCompressed;
  if (flags & kSystemRestricted) return Failure{kDarwinEPERM};
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  auto l = look(*path, mode);
  if (!l) return Failure::fromErrno();
  if (!holdsInodeFlags(l->mode)) {
    if (writeWord(*path, -1, mode, flags) != 0) return Failure::fromErrno();
    return Done{};
  }
  UniqueFd fd(::open(path->c_str(),
                     O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (mode == LinkMode::Link ? O_NOFOLLOW : 0)));
  if (!fd) return Failure::fromErrno();
  int old = 0;
  const bool inodeFlags = ::ioctl(fd.get(), FS_IOC_GETFLAGS, &old) == 0;
  int wanted = old & ~kInodeBits;
  if (flags & kImmutableBits) wanted |= FS_IMMUTABLE_FL;
  if (flags & kAppendBits) wanted |= FS_APPEND_FL;
  if (flags & kUserNoDump) wanted |= FS_NODUMP_FL;
  // An immutable or append-only item takes no attribute: those flags go first, come back last.
  int now = old;
  if (inodeFlags && (old & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
    now = old & ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &now) != 0) return Failure::fromErrno();
  }
  auto restore = [&] {
    if (inodeFlags) ::ioctl(fd.get(), FS_IOC_SETFLAGS, &old);
  };
  if (writeWord(*path, fd.get(), mode, flags) != 0) {
    auto failure = Failure::fromErrno();
    restore();
    return failure;
  }
  if (inodeFlags && wanted != now && ::ioctl(fd.get(), FS_IOC_SETFLAGS, &wanted) != 0) {
    auto failure = Failure::fromErrno();
    restore();
    return failure;
  }
  if (!inodeFlags && (flags & ~kUserNoDump) == 0 && (flags & kUserNoDump)) {
    // No inode flags here and nothing else to store: keep no-dump in the attribute.
    const uint8_t b[4] = {uint8_t(flags), 0, 0, 0};
    if (::fsetxattr(fd.get(), kPrivateFlagsAttribute, b, 4, 0) != 0) return Failure::fromErrno();
  }
  return Done{};
}

}  // namespace ha::macfs
