// The process's current folder: getcwd and chdir.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"

namespace ha::macfs {

Result<std::string> LinuxStore::currentFolder() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE means the path did not fit: the buffer doubles from 4096 bytes up to 1 MiB, and then
    // the failure is returned.
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return Failure::fromErrno();
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

Status LinuxStore::changeCurrentFolder(const std::string& path) {
  // c_str() would end at an inner NUL and lead to a different folder.
  if (std::memchr(path.data(), 0, path.size())) return Failure{kDarwinEINVAL};
  if (::chdir(path.c_str()) != 0) return Failure::fromErrno();
  return Done{};
}

}  // namespace ha::macfs
