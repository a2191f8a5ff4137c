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

int openPathOnly(const std::string& path, uint64_t resolve) {
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = resolve;
  return int(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

bool isOwnProcessName(const std::string& name) {
  if (name == "self" || name == "thread-self") return true;
  if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) return false;
  if (std::stol(name) == ::getpid()) return true;
  // A thread of this process: its own id is an entry of /proc too, though not listed.
  struct stat s {};
  return ::stat(("/proc/self/task/" + name).c_str(), &s) == 0;
}

// Whether the open item `fd` lies in this process's own entry of a proc file system: the
// first component beneath the proc file system's root names this process.
bool liesInOwnEntry(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return false;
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

}  // namespace ha::macfs
