#pragma once
// What an image file holds, as libblkid reads it: a file system (or LUKS container) filling
// the file, or an MBR or GPT partition table whose partitions each hold one. Formats of
// other systems (UDIF, sparse images) are not recognised.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ha::imagetool {

struct ImageEntity {
  uint64_t offset = 0, size = 0;  // bytes; size 0: to the end of the file
  std::string contentHint;        // the partition's type, or the file system's for a whole image
  std::string fsType;             // "ext4", "crypto_LUKS", ... ; empty when none was found
  std::optional<std::string> label;
};

// The entities in table order; none with the reason in *why when the image is not recognised.
std::optional<std::vector<ImageEntity>> readImageLayout(int fd, std::string* why);

// The file system in `fd` (a device) from `offset` for `size` bytes: its type and label.
void probeFileSystem(int fd, uint64_t offset, uint64_t size, ImageEntity& entity);

}  // namespace ha::imagetool
