#include "filemanager/macfs/own_process_paths.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/unique_fd.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::macfs {
namespace {

int openHow(int at, const char* path, uint64_t flags, uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  return int(::syscall(SYS_openat2, at, path, &how, sizeof how));
}

int openPathOnly(const std::string& path, uint64_t resolve) {
  return openHow(AT_FDCWD, path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, resolve);
}

bool isOwnProcessName(const std::string& name) {
  if (name == "self" || name == "thread-self") return true;
  if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) return false;
  if (std::stol(name) == ::getpid()) return true;
  // A thread of this process: its own id is an entry of /proc too, though not listed.
  struct stat s {};
  return ::stat(("/proc/self/task/" + name).c_str(), &s) == 0;
}

bool liesOnProc(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Whether the open item `fd`, which lies on a proc file system, lies in this process's own
// entry there: the first component beneath the proc file system's root names this process.
bool liesInOwnEntryOnProc(int fd) {
  struct statfs fs {};
  char text[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), text, sizeof text - 1);
  if (n <= 0) return true;  // on /proc and not named: refused rather than guessed
  const auto components = pathComponents(std::string_view(text, size_t(n)));
  std::string prefix;
  for (size_t i = 0; i < components.size(); ++i) {
    prefix += "/" + components[i];
    if (::statfs(prefix.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC)
      return i + 1 < components.size() && isOwnProcessName(components[i + 1]);
  }
  return false;
}

// Whether the open item `fd` lies in this process's own entry of a proc file system.
bool liesInOwnEntry(int fd) { return liesOnProc(fd) && liesInOwnEntryOnProc(fd); }

}  // namespace

bool reachesOwnProcessEntry(std::string_view given) {
  if (holdsNul(given)) return false;
  std::string path = withoutTrailingSlashes(given);
  for (;;) {
    UniqueFd fd(openPathOnly(path, RESOLVE_NO_MAGICLINKS));
    if (fd) return liesInOwnEntry(fd.get());
    if (errno == ELOOP) {
      // A descriptor's link on the way (/proc/<pid>/fd/N, cwd, root, exe): it leads
      // wherever the descriptor does, this process's held folders included.
      UniqueFd plain(openPathOnly(path, 0));
      return plain || errno != ELOOP;
    }
    if (errno != ENOENT && errno != ENOTDIR) return false;  // the operation's look-up answers
    const std::string parent = splitPath(path).parent;
    if (parent.empty() || parent == path) return false;
    path = parent;
  }
}

ClientFolderOpen openClientFolder(const std::string& path, ClientFolderOf which) {
  const PathParts parts = which == ClientFolderOf::ItsItem ? splitPath(path) : PathParts{path, ""};
  const std::string folder = parts.parent.empty() ? "." : parts.parent;
  ClientFolderOpen opened;
  if (holdsNul(path)) {
    opened.error = EINVAL;
    return opened;
  }
  if (which == ClientFolderOf::ItsItem && parts.leaf.empty()) {
    opened.namesNoItem = true;
    opened.reaches = reachesOwnProcessEntry(path);
    return opened;
  }
  opened.fd = UniqueFd(openHow(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, RESOLVE_NO_MAGICLINKS));
  // A folder this process may search but not read (a drop box) is held all the same.
  if (!opened.fd && errno == EACCES)
    opened.fd = UniqueFd(openHow(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, RESOLVE_NO_MAGICLINKS));
  if (!opened.fd) {
    // Not there, or a descriptor's link on the way: the whole check tells (a failure is rare).
    opened.error = errno;
    opened.reaches = reachesOwnProcessEntry(path);
    return opened;
  }
  auto refused = [] { return ClientFolderOpen{{}, true, 0}; };
  if (liesOnProc(opened.fd.get())) {
    if (liesInOwnEntryOnProc(opened.fd.get())) return refused();
    if (parts.leaf.empty()) return opened;
  } else if (parts.leaf != "..") {
    // Off /proc the item is no part of this process's entry: its final link is never followed,
    // and a proc file system mounted there is that file system's root.
    return opened;
  }
  // The item itself, as the whole check opens it (a final link not followed): where it is
  // not there, the folder that is counts.
  UniqueFd item(openHow(opened.fd.get(), parts.leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, RESOLVE_NO_MAGICLINKS));
  if (item && liesInOwnEntry(item.get())) return refused();
  return opened;
}

}  // namespace ha::macfs
