// Files mapped shared and writable (writable_mappings.h), from every process's maps.
#include "filemanager/macfs/writable_mappings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "base/unique_fd.h"

namespace ha::macfs {

std::vector<std::string> filesMappedForWriting(uint64_t fsid) {
  std::set<std::string> handles;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return {};
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string pid = entry->d_name;
    std::ifstream maps("/proc/" + pid + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      // "start-end perms offset dev inode path": shared ('s') and writable ('w'), of a file.
      std::istringstream fields(line);
      std::string range, perms, offset, device;
      unsigned long long inode = 0;
      if (!(fields >> range >> perms >> offset >> device >> inode) || perms.size() < 4 || perms[1] != 'w' ||
          perms[3] != 's' || inode == 0)
        continue;
      UniqueFd file(::open(("/proc/" + pid + "/map_files/" + range).c_str(), O_PATH | O_CLOEXEC));
      struct statfs st {};
      if (!file || ::fstatfs(file.get(), &st) != 0) continue;
      const uint64_t its = uint64_t(uint32_t(st.f_fsid.__val[0])) << 32 | uint32_t(st.f_fsid.__val[1]);
      if (its != fsid) continue;
      struct {
        file_handle header;
        unsigned char bytes[MAX_HANDLE_SZ];
      } fh{};
      fh.header.handle_bytes = MAX_HANDLE_SZ;
      int mountID = 0;
      if (::name_to_handle_at(file.get(), "", &fh.header, &mountID, AT_EMPTY_PATH) != 0) continue;
      std::string handle(reinterpret_cast<const char*>(&fh.header.handle_type), sizeof fh.header.handle_type);
      handle.append(reinterpret_cast<const char*>(fh.header.f_handle), fh.header.handle_bytes);
      handles.insert(std::move(handle));
    }
  }
  return {handles.begin(), handles.end()};
}

}  // namespace ha::macfs
