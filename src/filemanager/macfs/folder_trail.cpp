#include "filemanager/macfs/folder_trail.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace ha::macfs {
namespace {

// A path handed to one lookup stays well within PATH_MAX.
constexpr size_t kLookupBytes = 3072;

}  // namespace

FolderTrail::FolderTrail(UniqueFd top, Mounts mounts) : mounts_(mounts) {
  Level first;
  first.fd = std::move(top);
  levels_.push_back(std::move(first));
}

bool FolderTrail::enter(const std::string& name, UniqueFd folder, Mounts mounts) {
  struct stat st {};
  if (!folder || ::fstat(folder.get(), &st) != 0) return false;
  levels_.push_back(Level{name, st.st_dev, st.st_ino, std::move(folder), mounts});
  ++open_;
  // The open levels are always the deepest ones: the shallowest of them closes first.
  if (open_ > kOpenWindow) {
    levels_[levels_.size() - 1 - kOpenWindow].fd.reset();
    --open_;
  }
  return true;
}

void FolderTrail::leave() {
  if (levels_.size() < 2) return;
  if (levels_.back().fd) --open_;
  levels_.pop_back();
}

int FolderTrail::at(size_t level) {
  if (level >= levels_.size()) return errno = EINVAL, -1;
  Level& wanted = levels_[level];
  if (wanted.fd || level == 0) return wanted.fd.get();
  if (levels_.size() - 1 - level >= kOpenWindow) return errno = EINVAL, -1;
  return reopenWindow() ? wanted.fd.get() : -1;
}

// The last kOpenWindow levels are opened again where they were closed. The open levels are
// always the deepest ones, so the closed ones of the window are its shallowest: they are
// opened from the top down, and the descriptors still open stay as they are.
bool FolderTrail::reopenWindow() {
  const size_t last = levels_.size() - 1;
  const size_t first = last >= kOpenWindow ? last - kOpenWindow + 1 : 1;
  size_t end = first;  // the first open level of the window
  while (end <= last && !levels_[end].fd) ++end;
  if (end == first) return true;
  UniqueFd above;
  if (first > 1) {
    above = openBelow(levels_[0].fd.get(), 1, first - 1);
    if (!above) return false;
  }
  std::vector<UniqueFd> opened;  // kept only when every level opens
  for (size_t i = first; i < end; ++i) {
    const int from = i == first ? (first == 1 ? levels_[0].fd.get() : above.get()) : opened.back().get();
    opened.push_back(openBelow(from, i, i));
    if (!opened.back()) return false;
  }
  for (size_t i = first; i < end; ++i) levels_[i].fd = std::move(opened[i - first]);
  open_ += opened.size();
  return true;
}

// Level `last`, reached from `from` (level first - 1) by the names of levels first..last,
// a few thousand bytes of path per lookup, each lookup's end checked to be the folder the
// walk entered there. Steps that stayed on their mount are looked up so again.
UniqueFd FolderTrail::openBelow(int from, size_t first, size_t last) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd reached;
  for (size_t i = first; i <= last;) {
    const Mounts mounts = levels_[i].mounts;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | (mounts == Mounts::Stay ? RESOLVE_NO_XDEV : 0);
    std::string path = levels_[i].name;
    size_t end = i;
    while (end < last && levels_[end + 1].mounts == mounts &&
           path.size() + 1 + levels_[end + 1].name.size() <= kLookupBytes)
      path += "/" + levels_[++end].name;
    long fd;
    // EAGAIN: a rename elsewhere raced the lookup; it is safe to look again.
    for (int attempt = 0; (fd = ::syscall(SYS_openat2, reached ? reached.get() : from, path.c_str(), &how, sizeof how)) < 0;
         ++attempt)
      if (errno != EAGAIN || attempt == 5) return UniqueFd();
    reached.reset(int(fd));
    struct stat st {};
    if (::fstat(reached.get(), &st) != 0) return UniqueFd();
    if (st.st_dev != levels_[end].device || st.st_ino != levels_[end].inode) {
      errno = ENOENT;
      return UniqueFd();
    }
    i = end + 1;
  }
  return reached;
}

}  // namespace ha::macfs
