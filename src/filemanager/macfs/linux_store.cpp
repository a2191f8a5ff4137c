/*
 * Carries out item and volume operations with Linux system calls and reports failures as Darwin
 * error numbers. Item metadata comes from statx and passes through itemStatusOf; volume answers
 * join a statx result to a mount table entry through mountOf. The status of mount roots is cached
 * under a mutex and belongs to one mount table, so a new table empties it. linuxStore hands its
 * callers one shared instance, and with it that cache.
 */
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/path_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/darwin_errno.h"
#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/linux_item_calls.h"
#include "filemanager/macfs/mount_table.h"
#include "filemanager/macfs/volume_formats.h"

namespace ha::macfs {
namespace {

// The same number on every architecture (the shared table); older headers lack it.
#ifdef SYS_fchmodat2
constexpr long kFchmodat2 = SYS_fchmodat2;
#else
constexpr long kFchmodat2 = 452;
#endif

// The type bits are one field, not separate flags, so they are masked and compared whole: 0100644
// gives 0100000, a regular file. Sockets, FIFOs and devices become Other.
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

// The mount a statx answer names (it asked for STATX_MNT_ID), else a mount of its volume.
const MountEntry* mountOf(const MountTable& table, const struct statx& x) {
  // The kernel sets the mask bit only when it filled in the mount id, which an older one does not.
  // An id absent from the table also falls through to the lookup by device.
  const MountEntry* mount = (x.stx_mask & STATX_MNT_ID) ? table.byMountID(int(x.stx_mnt_id)) : nullptr;
  // The key holds the major number in the upper 32 bits and the minor in the lower: 8 and 1 give
  // 0x800000001. itemStatusOf and volumeOf pack devices the same way, so their values can be
  // compared.
  return mount ? mount : table.forVolume(uint64_t(x.stx_dev_major) << 32 | x.stx_dev_minor);
}


}  // namespace

// Must run straight after the failing call, since another call in between may replace errno.
Failure Failure::fromErrno() { return Failure{lastDarwinErrno()}; }

ItemStatus itemStatusOf(const struct statx& x) {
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
  s.rdev = uint64_t(x.stx_rdev_major) << 32 | x.stx_rdev_minor;
  s.blockSize = x.stx_blksize;
  s.accessed = timestampOf(x.stx_atime);
  s.modified = timestampOf(x.stx_mtime);
  s.changed = timestampOf(x.stx_ctime);
  // Not every file system records a creation time; without the mask bit the field keeps its
  // default.
  if (x.stx_mask & STATX_BTIME) s.created = timestampOf(x.stx_btime);
  return s;
}

Result<ItemStatus> LinuxStore::itemStatus(const std::string& given) {
  const std::string path = itemPath(given);  // a final "/" names the item itself
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  struct statx x {};
  const PathAt at = pathAt(path);
  if (::statx(at.dirfd, at.name, kItemStatxFlags, kItemStatxMask, &x) != 0) return Failure::fromErrno();
  return itemStatusOf(x);
}

Result<std::string> LinuxStore::linkDestination(const std::string& given) {
  const std::string path = itemPath(given);  // a final "/" names the item itself
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  std::string text(256, '\0');
  const PathAt at = pathAt(path);
  for (;;) {
    const ssize_t n = ::readlinkat(at.dirfd, at.name, text.data(), text.size());
    if (n < 0) return Failure::fromErrno();
    // readlinkat cuts a long text without saying so, so only a result shorter than the buffer is
    // known to be whole. A text of exactly 256 bytes fills the first buffer and is read again with
    // 512.
    if (size_t(n) < text.size()) {
      text.resize(size_t(n));
      return text;
    }
    text.resize(text.size() * 2);  // the text may have been cut: read it again with room to spare
  }
}

// Asked for 0777 under a umask of 022, mkdir makes 0755 and fchmod then restores 0777. An existing
// item makes mkdir fail, so its mode is never touched.
Status LinuxStore::createDirectory(const std::string& path, uint32_t permissions) {
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  if (::mkdir(path.c_str(), permissions & 07777) != 0) return Failure::fromErrno();
  // The umask may have narrowed the mode; set it on the folder just made, never through a link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::fchmod(fd.get(), permissions & 07777) != 0) return Failure::fromErrno();
  return Done{};
}

Result<std::string> LinuxStore::pathOf(const Item& item) {
  if (const auto* path = item.path()) {
    if (holdsNul(*path)) return Failure{kDarwinEINVAL};
    return itemPath(*path);  // a final "/" names the item itself
  }
  auto path = pathForReference(*item.reference());
  // Only a malformed request stays EINVAL; every other reference that cannot be resolved is
  // reported as a missing item.
  if (!path) return Failure{path.error() == kParamErr ? kDarwinEINVAL : kDarwinENOENT};
  return *path;
}

Result<MountedVolume> LinuxStore::volumeContaining(const std::string& path) {
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  struct statx x {};
  const PathAt at = pathAt(path);
  // A final link is not followed, so the answer is the volume that holds the link, not the one it
  // points to. AT_NO_AUTOMOUNT keeps the question from setting off a mount.
  if (::statx(at.dirfd, at.name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO | STATX_MNT_ID, &x) != 0)
    return Failure::fromErrno();
  return volumeOf(x);
}

Result<MountedVolume> LinuxStore::volumeOf(const struct statx& x) {
  const uint64_t device = uint64_t(x.stx_dev_major) << 32 | x.stx_dev_minor;
  const auto table = MountTable::shared();
  const MountEntry* mount = mountOf(*table, x);
  if (!mount) return Failure{kDarwinENOENT};
  // `mount` is where the item was reached and supplies the names; `whole` is the table's entry for
  // the device and supplies the root. The two can differ when a device is mounted more than once.
  const MountEntry* whole = table->forVolume(device);
  MountedVolume v;
  v.refNum = volumeRefNum(device);
  v.device = device;
  v.mountPoint = mount->mountPoint;
  v.fsType = mount->fsType;
  v.source = mount->source;
  // Something else may be mounted over that mount point, and its root would then be the one
  // examined. The device comparison drops such an answer, and rootInode keeps its default.
  if (auto root = mountRootStatus(table, whole ? whole->mountPoint : mount->mountPoint); root && root->device == device)
    v.rootInode = root->inode;
  return v;
}

std::optional<ItemStatus> LinuxStore::mountRootStatus(const std::shared_ptr<const MountTable>& table,
                                                      const std::string& mountPoint) {
  {
    std::lock_guard lock(mountRootsMutex_);
    // Cached roots hold only for the table they were read under. Keeping the shared pointer also
    // keeps that table alive, so a new table cannot appear at the same address and pass for it.
    if (mountRootsTable_ != table) {
      mountRoots_.clear();
      mountRootsTable_ = table;
    }
    if (auto known = mountRoots_.find(mountPoint); known != mountRoots_.end()) return known->second;
  }
  // Runs without the lock, because examining a mount can block and would hold up every other
  // caller of this method.
  auto root = itemStatus(mountPoint);
  if (!root) return std::nullopt;  // asked again next time
  std::lock_guard lock(mountRootsMutex_);
  // Another thread may have moved the cache to a different table meanwhile; the status is then
  // returned but not stored. If two threads read the same root, emplace keeps the first.
  if (mountRootsTable_ == table) mountRoots_.emplace(mountPoint, *root);
  return *root;
}

Result<VolumeStatus> LinuxStore::volumeStatus(const std::string& path) {
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  struct statfs f {};
  if (::statfs(path.c_str(), &f) != 0) return Failure::fromErrno();
  struct statx x {};
  // Follows a final link, as statfs does, so both calls describe the same volume.
  if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_MNT_ID, &x) != 0) return Failure::fromErrno();
  VolumeStatus v;
  // The block counts below are in units of f_frsize; f_bsize stands in only when that is zero.
  v.blockSize = uint32_t(f.f_frsize ? f.f_frsize : f.f_bsize);
  v.ioSize = int32_t(f.f_bsize);
  v.blocks = f.f_blocks;
  v.freeBlocks = f.f_bfree;
  v.availableBlocks = f.f_bavail;
  v.files = f.f_files;
  v.freeFiles = f.f_ffree;
  std::memcpy(v.fsid, &f.f_fsid, sizeof v.fsid);
  v.type = uint32_t(f.f_type);
  const auto table = MountTable::shared();
  // Without a matching mount the call still succeeds, with the sizes filled in and the names,
  // owner and flags at their defaults.
  if (const MountEntry* mount = mountOf(*table, x)) {
    v.fsTypeName = mount->fsType;
    v.mountPoint = mount->mountPoint;
    v.source = mount->source;
    // Asked afresh and not through mountRootStatus, whose cached answer could hold an earlier
    // owner for as long as the table lasts.
    if (auto root = itemStatus(mount->mountPoint)) v.owner = root->userID;
    v.formatCapabilities = formatCapabilities(mount->fsType);
    v.flags = mountFlags(f.f_flags, mount->fsType, mount->source, mount->mountPoint,
                         mount->mountOptions + "," + mount->superOptions);
  }
  return v;
}

Status LinuxStore::changeOwner(const std::string& given, uint32_t user, uint32_t group) {
  const std::string path = itemPath(given);  // a final "/" names the item itself
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  const PathAt at = pathAt(path);
  // Changes a link itself, not its target. An id of 0xFFFFFFFF, which is -1 to the kernel, leaves
  // that owner or group as it was.
  if (::fchownat(at.dirfd, at.name, user, group, AT_SYMLINK_NOFOLLOW) != 0) return Failure::fromErrno();
  return Done{};
}

Status LinuxStore::changeOwnerOfOpenFile(int fd, const std::string&, uint32_t user, uint32_t group) {
  // The descriptor alone names the file, so the path is not used and a rename in the meantime does
  // not matter.
  if (::fchown(fd, user, group) != 0) return Failure::fromErrno();
  return Done{};
}

Status LinuxStore::changeModeOfOpenFile(int fd, const std::string&, uint32_t mode) {
  if (::fchmod(fd, mode & 07777) != 0) return Failure::fromErrno();
  return Done{};
}

Status LinuxStore::makeHardLink(const std::string& existing, const std::string& newPath) {
  if (holdsNul(existing) || holdsNul(newPath)) return Failure{kDarwinEINVAL};
  const PathAt from = pathAt(existing), to = pathAt(newPath);
  // With flags of 0 a link as the source is itself linked, not its target. An existing item at the
  // new path is not replaced; the call fails with EEXIST.
  if (::linkat(from.dirfd, from.name, to.dirfd, to.name, 0) != 0) return Failure::fromErrno();
  return Done{};
}

Status LinuxStore::changeMode(const std::string& given, uint32_t mode) {
  const std::string path = itemPath(given);  // a final "/" names the item itself
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  // fchmodat2 (Linux 6.6) changes the item itself in one call and refuses a link. Where it
  // fails (a link, an older kernel, a refusal) the longer way below gives the answer:
  // fchmodat's AT_SYMLINK_NOFOLLOW does nothing useful on Linux; a link is checked first,
  // and the item is then changed through a descriptor that cannot be a link.
  const PathAt at = pathAt(path);
  if (::syscall(kFchmodat2, at.dirfd, at.name, mode & 07777, AT_SYMLINK_NOFOLLOW) == 0) return Done{};
  // O_PATH needs no read permission on the item and does not open a device or FIFO for use. fchmod
  // refuses such a descriptor, which is why the change goes through /proc.
  UniqueFd fd(::openat(at.dirfd, at.name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Failure::fromErrno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure::fromErrno();
  // A link is left as it is and counts as success.
  if (S_ISLNK(st.st_mode)) return Done{};
  char proc[64];
  // The prefix has 14 characters and a descriptor at most 10 digits, so 25 bytes with the final
  // NUL fit easily.
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.get());
  if (::chmod(proc, mode & 07777) != 0) return Failure::fromErrno();
  return Done{};
}

std::shared_ptr<Store> linuxStore() {
  // Made on the first call; C++ guarantees that this happens once even when threads arrive
  // together.
  static const auto store = std::make_shared<LinuxStore>();
  return store;
}

}  // namespace ha::macfs
