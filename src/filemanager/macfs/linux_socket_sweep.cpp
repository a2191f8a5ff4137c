// The socket and FIFO sweep of a folder tree over descriptors (socket_sweep.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/darwin_errno.h"
#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/linux_store.h"

namespace ha::macfs {
namespace {

constexpr int kSweepFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool sweepIsSocketOrPipe(mode_t mode) { return S_ISSOCK(mode) || S_ISFIFO(mode); }

// One open folder of the walk and the subfolders it still has to enter.
struct SweepLevel {
  UniqueFd fd;
  std::vector<std::string> subfolders;
  size_t next = 0;
};

// Reads the folder's entries, unlinks its sockets and FIFOs and lists its subfolders.
void sweepLevel(SweepLevel& level, uint32_t& removed) {
  int copy = ::dup(level.fd.get());
  if (copy < 0) return;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return;
  }
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(level.fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : sweepIsSocketOrPipe(st.st_mode) ? DT_SOCK : DT_REG;
    }
    if (type == DT_DIR) level.subfolders.emplace_back(e->d_name);
    if (type == DT_SOCK || type == DT_FIFO) candidates.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const auto& name : candidates) {
    // Checked again right here: unlinkat never follows a link, and the folder is the one
    // the walk holds open.
    struct stat st {};
    if (::fstatat(level.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !sweepIsSocketOrPipe(st.st_mode))
      continue;
    if (::unlinkat(level.fd.get(), name.c_str(), 0) == 0) ++removed;
  }
}

}  // namespace

Result<uint32_t> LinuxStore::removeSocketsAndPipes(const std::string& path) {
  if (std::memchr(path.data(), 0, path.size())) return Failure{kDarwinEINVAL};
  UniqueFd top(::open(path.c_str(), kSweepFolderFlags));
  if (!top) return Failure::fromErrno();
  uint32_t removed = 0;
  // Pending folders on a list of their own, not on the call stack, so that a tree of any
  // depth is swept in a fixed amount of stack.
  std::vector<SweepLevel> levels;
  levels.push_back({std::move(top), {}, 0});
  sweepLevel(levels.back(), removed);
  while (!levels.empty()) {
    SweepLevel& level = levels.back();
    if (level.next == level.subfolders.size()) {
      levels.pop_back();
      continue;
    }
    const std::string& name = level.subfolders[level.next++];
    UniqueFd inner(::openat(level.fd.get(), name.c_str(), kSweepFolderFlags));
    if (!inner) continue;  // gone, swapped for a link, or not ours to open
    levels.push_back({std::move(inner), {}, 0});
    sweepLevel(levels.back(), removed);
  }
  return removed;
}

}  // namespace ha::macfs
