// Snapshots of btrfs subvolumes through libbtrfsutil.
#include <btrfsutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/darwin_errno.h"
#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/beneath_lookup.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/mount_table.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::macfs {
namespace {

// The inode of every btrfs subvolume's root folder.
constexpr ino_t kSubvolumeRootInode = 256;

// A libbtrfsutil failure: the errno of the call that failed inside it, else EIO.
Failure btrfsFailure() { return errno != 0 ? Failure::fromErrno() : Failure{kDarwinEIO}; }

// The path goes to the kernel as a C string, which ends at the first NUL: "/vol\0x" would open
// "/vol", so such a path is refused with EINVAL. A final symbolic link is followed here, unlike in
// the snapshot folder and below it.
Result<UniqueFd> openVolume(const std::string& volume) {
  if (holdsNul(volume)) return Failure{kDarwinEINVAL};
  UniqueFd fd(::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Failure::fromErrno();
  return fd;
}

// The snapshot folder of the volume open at `volumeFd`; made (root's, 0700) when `create`
// and absent. One that is no folder, or that another user owns or may enter, is refused.
Result<UniqueFd> openSnapshotFolder(int volumeFd, bool create) {
  UniqueFd fd(::openat(volumeFd, kSnapshotFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT && create) {
    // EEXIST means another process made the folder since the first open. That is accepted, because
    // the second open and the checks below apply to it all the same.
    if (::mkdirat(volumeFd, kSnapshotFolderName, 0700) != 0 && errno != EEXIST) return Failure::fromErrno();
    fd.reset(::openat(volumeFd, kSnapshotFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) return Failure::fromErrno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure::fromErrno();
  // Checked on the open descriptor, so the folder judged is the one returned. The mask 077 picks
  // out the group and other bits: 0700 leaves 0 and passes, 0755 leaves 055 and is refused with
  // EPERM. A umask can only take bits away from the 0700 given to mkdirat.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return Failure{kDarwinEPERM};
  return fd;
}

// The subvolume a btrfs mount shows, from its "subvolid=" super option; 0 when none.
uint64_t mountedSubvolume(const std::string& superOptions) {
  const std::string key = "subvolid=";
  // Walks the comma-separated options and compares the key only at the start of each. In
  // "rw,subvolid=258,subvol=/home" the second round starts at 3, matches, and strtoull reads 258
  // and stops at the comma. A start equal to the size (empty text or a trailing comma) is still a
  // valid position for compare, and the next step ends the loop.
  for (size_t start = 0; start <= superOptions.size();) {
    size_t end = superOptions.find(',', start);
    if (end == std::string::npos) end = superOptions.size();
    if (superOptions.compare(start, key.size(), key) == 0)
      return std::strtoull(superOptions.c_str() + start + key.size(), nullptr, 10);
    start = end + 1;
  }
  return 0;
}

// The volume's descriptor closes on return; the folder's own descriptor stays valid without it.
Result<UniqueFd> openSnapshotFolderOf(const std::string& volume, bool create) {
  auto volumeFd = openVolume(volume);
  if (!volumeFd) return Failure{volumeFd.error()};
  return openSnapshotFolder(volumeFd->get(), create);
}

}  // namespace

// The name is compared first, so other entries cost no system call. Inode 256 can occur on other
// file systems too, hence the btrfs check beside it. The same name deeper in the tree, or a failed
// stat, gives false.
bool isSnapshotFolderEntry(int dirfd, const char* name) {
  if (std::strcmp(name, kSnapshotFolderName) != 0) return false;
  struct stat st {};
  struct statfs fs {};
  return ::fstat(dirfd, &st) == 0 && st.st_ino == kSubvolumeRootInode && ::fstatfs(dirfd, &fs) == 0 &&
         fs.f_type == BTRFS_SUPER_MAGIC;
}

Result<bool> LinuxStore::isSnapshotCapableVolume(const std::string& volume) {
  auto fd = openVolume(volume);
  if (!fd) return Failure{fd.error()};
  // btrfsFailure reads errno afterwards. A library error that comes from no system call leaves
  // errno untouched, and without this reset an older, unrelated value would be reported.
  errno = 0;
  switch (btrfs_util_is_subvolume_fd(fd->get())) {
    case BTRFS_UTIL_OK:
      return true;
    // A folder on another file system, or one inside btrfs that is not a subvolume's root, is an
    // answer of false and not a failure.
    case BTRFS_UTIL_ERROR_NOT_BTRFS:
    case BTRFS_UTIL_ERROR_NOT_SUBVOLUME:
      return false;
    default:
      return btrfsFailure();
  }
}

Result<std::vector<std::string>> LinuxStore::snapshotNames(const std::string& volume) {
  auto volumeFd = openVolume(volume);
  if (!volumeFd) return Failure{volumeFd.error()};
  auto folder = openSnapshotFolder(volumeFd->get(), false);
  if (!folder) {
    // A volume without a snapshot folder has no snapshots: the list is empty and the folder is not
    // made.
    if (folder.error() == kDarwinENOENT) return std::vector<std::string>{};
    return Failure{folder.error()};
  }
  DIR* dir = ::fdopendir(::dup(folder->get()));
  if (!dir) return Failure::fromErrno();
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Only the root of a subvolume counts as a snapshot, so files, links and plain folders are
    // passed over. An entry that can no longer be examined is left out without failing the whole
    // list.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_ino == kSubvolumeRootInode)
      names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

Status LinuxStore::createSnapshot(const std::string& volume, const std::string& name) {
  auto volumeFd = openVolume(volume);
  if (!volumeFd) return Failure{volumeFd.error()};
  auto folder = openSnapshotFolder(volumeFd->get(), true);
  if (!folder) return Failure{folder.error()};
  errno = 0;
  // The volume is the source and the snapshot folder the parent of the new subvolume. A btrfs
  // snapshot does not descend into nested subvolumes, so the earlier snapshots are not copied into
  // the new one.
  if (btrfs_util_create_snapshot_fd2(volumeFd->get(), folder->get(), name.c_str(), BTRFS_UTIL_CREATE_SNAPSHOT_READ_ONLY,
                                     nullptr, nullptr) != BTRFS_UTIL_OK)
    return btrfsFailure();
  return Done{};
}

Status LinuxStore::deleteSnapshot(const std::string& volume, const std::string& name) {
  auto folder = openSnapshotFolderOf(volume, false);
  if (!folder) return Failure{folder.error()};
  errno = 0;
  // Flags of 0 mean no recursion: a snapshot that holds further subvolumes is not deleted along
  // with them.
  if (btrfs_util_delete_subvolume_fd(folder->get(), name.c_str(), 0) != BTRFS_UTIL_OK) return btrfsFailure();
  return Done{};
}

// Turns the name into a subvolume id and mounts the volume's own source with that id, so the
// kernel selects the snapshot by number and not by a path.
Status LinuxStore::mountSnapshot(const std::string& volume, const std::string& name, const std::string& mountPoint) {
  if (holdsNul(mountPoint)) return Failure{kDarwinEINVAL};
  auto folder = openSnapshotFolderOf(volume, false);
  if (!folder) return Failure{folder.error()};
  UniqueFd snapshot(::openat(folder->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!snapshot) return Failure::fromErrno();
  uint64_t id = 0;
  errno = 0;
  if (btrfs_util_subvolume_id_fd(snapshot.get(), &id) != BTRFS_UTIL_OK) return btrfsFailure();
  auto facts = volumeFacts(volume);
  if (!facts) return Failure{facts.error()};
  // The mount goes on the folder that was opened, never on what a link would lead to.
  UniqueFd target(::open(mountPoint.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!target) return Failure::fromErrno();
  // mount takes a path, not a descriptor; this one leads to the folder held by `target`, for
  // example "/proc/self/fd/7". `target` must therefore stay open until the call is done.
  const std::string at = "/proc/self/fd/" + std::to_string(target.get());
  const std::string options = "subvolid=" + std::to_string(id);
  // MS_NOSUID and MS_NODEV keep set-user-ID programs and device nodes preserved in the snapshot
  // from taking effect.
  if (::mount(facts->source.c_str(), at.c_str(), "btrfs", MS_RDONLY | MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return Failure::fromErrno();
  return Done{};
}

// Detaches only a mount proved to be this snapshot of this volume. EINVAL says that nothing is
// mounted there, EBUSY that something else is or that the proof failed.
Status LinuxStore::detachSnapshotMount(const std::string& volume, const std::string& name,
                                       const std::string& mountPoint) {
  if (holdsNul(mountPoint)) return Failure{kDarwinEINVAL};
  // The root of what is mounted there, held so that the check and the detach concern the
  // same mount.
  UniqueFd at(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!at) return Failure::fromErrno();
  // From the root of a mount, ".." crosses into the mount above it; from a plain folder it stays
  // in the same mount. Equal mount numbers therefore mean that nothing is mounted here.
  UniqueFd above(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!above) return Failure::fromErrno();
  const uint64_t mount = mountOf(at.get());
  if (mount == mountOf(above.get())) return Failure{kDarwinEINVAL};  // nothing mounted on it

  // A name that is no plain name is no snapshot of the volume.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || holdsNul(name))
    return Failure{kDarwinEBUSY};
  uint64_t wanted = 0;
  auto folder = openSnapshotFolderOf(volume, false);
  UniqueFd snapshot(folder ? ::openat(folder->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                           : -1);
  auto facts = volumeFacts(volume);
  if (!snapshot || !facts || btrfs_util_subvolume_id_fd(snapshot.get(), &wanted) != BTRFS_UTIL_OK)
    return Failure{kDarwinEBUSY};
  const MountTable table = MountTable::current();
  const MountEntry* entry = table.byMountID(int(mount));
  // Subvolume ids are unique only within one file system: 258 may exist on two disks, so the
  // source must match as well as the id.
  if (!entry || entry->fsType != "btrfs" || entry->source != facts->source ||
      mountedSubvolume(entry->superOptions) != wanted)
    return Failure{kDarwinEBUSY};
  // Through the held root: exactly the mount checked, whatever was mounted over the path since.
  const std::string held = "/proc/self/fd/" + std::to_string(at.get());
  // The descriptor `at` keeps the mount in use, so a plain unmount would fail with EBUSY.
  // MNT_DETACH takes it out of the tree at once and lets it end when the last user closes it.
  if (::umount2(held.c_str(), MNT_DETACH) != 0) return Failure::fromErrno();
  return Done{};
}

// rmdir refuses a folder with entries, a link, and a folder that is still a mount point, so a
// snapshot must be detached before its mount folder can go.
Status LinuxStore::removeEmptyFolder(const std::string& path) {
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  if (::rmdir(path.c_str()) != 0) return Failure::fromErrno();
  return Done{};
}

}  // namespace ha::macfs
