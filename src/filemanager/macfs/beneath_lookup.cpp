/*
 * Opens folders through openat2 relative to a descriptor and tells mounts apart by the mount ID
 * that statx reports. The openers share one retrying system call and differ in the flags and
 * resolve rules they hand it, so the kernel applies those rules during the lookup itself. A failed
 * lookup comes back as an invalid descriptor.
 */
#include "filemanager/macfs/beneath_lookup.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace ha::macfs {
namespace {

constexpr uint64_t kStayBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;

long openBeneath(int root, const char* relative, uint64_t flags, uint64_t resolve = kStayBeneath) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  // At most six calls are made, attempts 0 to 5. Nothing runs between the last failure and the
  // return, so errno still describes it for openFolderBeneath.
  long fd;
  // EAGAIN: a rename elsewhere raced the lookup; it is safe to look again.
  for (int attempt = 0; (fd = syscall(SYS_openat2, root, relative, &how, sizeof how)) < 0; ++attempt)
    if (errno != EAGAIN || attempt == 5) break;
  return fd;
}

// The mount of `name` in `folder`, or of the folder itself for "".
bool mountIDAt(int folder, const char* name, uint64_t* id) {
  struct statx sx {};
  // For an empty name, AT_EMPTY_PATH makes statx describe the descriptor itself. AT_NO_AUTOMOUNT
  // keeps the look from triggering a mount.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(folder, name, flags, STATX_MNT_ID, &sx) != 0) return false;
  if (sx.stx_mask & STATX_MNT_ID) {
    *id = sx.stx_mnt_id;
  } else {
    // Without mount IDs, another file system mounted there still shows as another device.
    *id = uint64_t(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  }
  return true;
}

}  // namespace

UniqueFd openFolderBeneath(int root, const std::string& relative, int* error) {
  long fd = openBeneath(root, relative.c_str(), O_PATH | O_DIRECTORY);
  if (fd < 0) {
    *error = errno;
    return UniqueFd();
  }
  *error = 0;
  return UniqueFd(int(fd));
}

UniqueFd openFolderEntryToRemove(int folder, const char* name) {
  long fd = openBeneath(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  return UniqueFd(fd < 0 ? -1 : int(fd));
}

UniqueFd openFolderWithoutLinks(const std::string& path) {
  // RESOLVE_BENEATH would refuse an absolute path, so these rules replace the default ones;
  // crossing onto another mount is allowed here.
  long fd = openBeneath(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                        RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  return UniqueFd(fd < 0 ? -1 : int(fd));
}

bool isMountPointEntry(int folder, const char* name) {
  uint64_t own = 0, entry = 0;
  return mountIDAt(folder, "", &own) && mountIDAt(folder, name, &entry) && own != entry;
}

uint64_t mountOf(int fd) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) return sx.stx_mnt_id;
  struct stat st;
  return fstat(fd, &st) == 0 ? uint64_t(st.st_dev) : 0;
}

}  // namespace ha::macfs
