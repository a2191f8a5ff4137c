// Files mapped shared and writable (writable_mappings.h), from every process's maps.
#include "filemanager/macfs/writable_mappings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "base/unique_fd.h"

namespace ha::macfs {
namespace {

// The text of /proc/<pid>/maps (empty when the process is gone).
std::string mapsOf(const std::string& pid) {
  std::string text;
  UniqueFd fd(::open(("/proc/" + pid + "/maps").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buffer[64 * 1024];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  return text;
}

// The handle of the file mapped at `range` of the process, when it is on the file system of
// `fsid`.
std::optional<std::string> handleOfMapping(const std::string& pid, std::string_view range, uint64_t fsid) {
  UniqueFd file(::open(("/proc/" + pid + "/map_files/" + std::string(range)).c_str(), O_PATH | O_CLOEXEC));
  struct statfs st {};
  if (!file || ::fstatfs(file.get(), &st) != 0) return std::nullopt;
  if ((uint64_t(uint32_t(st.f_fsid.__val[0])) << 32 | uint32_t(st.f_fsid.__val[1])) != fsid) return std::nullopt;
  struct {
    file_handle header;
    unsigned char bytes[MAX_HANDLE_SZ];
  } fh{};
  fh.header.handle_bytes = MAX_HANDLE_SZ;
  int mountID = 0;
  if (::name_to_handle_at(file.get(), "", &fh.header, &mountID, AT_EMPTY_PATH) != 0) return std::nullopt;
  std::string handle(reinterpret_cast<const char*>(&fh.header.handle_type), sizeof fh.header.handle_type);
  handle.append(reinterpret_cast<const char*>(fh.header.f_handle), fh.header.handle_bytes);
  return handle;
}

}  // namespace

std::vector<std::string> filesMappedForWriting(uint64_t fsid) {
  std::set<std::string> handles;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return {};
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string pid = entry->d_name;
    const std::string maps = mapsOf(pid);
    // Lines "start-end perms offset dev inode path": shared ('s') and writable ('w'), of a file.
    for (size_t at = 0; at < maps.size();) {
      const size_t end = std::min(maps.find('\n', at), maps.size());
      const std::string_view line(maps.data() + at, end - at);
      at = end + 1;
      const size_t space = line.find(' ');
      if (space == std::string_view::npos || line.size() < space + 5 || line[space + 2] != 'w' ||
          line[space + 4] != 's')
        continue;
      if (auto handle = handleOfMapping(pid, line.substr(0, space), fsid)) handles.insert(std::move(*handle));
    }
  }
  return {handles.begin(), handles.end()};
}

}  // namespace ha::macfs
