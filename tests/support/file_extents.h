#pragma once
// A file's extents as its file system maps them (FIEMAP): where its data lies on the disk,
// and which extents it shares with another file (a reflink or a snapshot).
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ha::test {

struct FileExtent {
  uint64_t logical = 0, physical = 0, length = 0;
  bool shared = false;
};

// Every extent of the file, its delayed writes allocated first; none when it cannot be
// opened or mapped.
inline std::vector<FileExtent> extentsOf(const std::string& path) {
  constexpr uint32_t kCount = 64;
  std::vector<uint8_t> room(sizeof(fiemap) + kCount * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(room.data());
  std::vector<FileExtent> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  for (uint64_t start = 0;;) {
    *map = fiemap{};
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kCount;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) break;
    bool last = false;
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      out.push_back({e.fe_logical, e.fe_physical, e.fe_length, (e.fe_flags & FIEMAP_EXTENT_SHARED) != 0});
      last = last || (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
    }
    if (last) break;
    start = out.back().logical + out.back().length;
  }
  ::close(fd);
  return out;
}

}  // namespace ha::test
