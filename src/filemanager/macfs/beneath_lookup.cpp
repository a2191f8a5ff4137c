#include "filemanager/macfs/beneath_lookup.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace ha::macfs {

UniqueFd openFolderBeneath(int root, const std::string& relative, int* error) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd;
  // EAGAIN: a rename elsewhere raced the lookup; it is safe to look again.
  for (int attempt = 0; (fd = syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how)) < 0; ++attempt)
    if (errno != EAGAIN || attempt == 5) break;
  if (fd < 0) {
    *error = errno;
    return UniqueFd();
  }
  *error = 0;
  return UniqueFd(int(fd));
}

uint64_t mountOf(int fd) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) return sx.stx_mnt_id;
  struct stat st;
  return fstat(fd, &st) == 0 ? uint64_t(st.st_dev) : 0;
}

}  // namespace ha::macfs
