/*
 * Reads an image with libblkid in two stages: the partition table first, then a file system probe
 * over the byte range of each partition kept. If that yields no entities, the entire file is
 * probed as a single file system, and an empty type there means the image is not recognised. A
 * partition without a known file system is still reported, with its type left empty.
 */
#include "tools/imagetool/image_layout.h"

#include <blkid.h>

#include <cstdio>
#include <memory>

namespace ha::imagetool {
namespace {

struct ProbeDeleter {
  void operator()(blkid_probe p) const { blkid_free_probe(p); }
};
using Probe = std::unique_ptr<blkid_struct_probe, ProbeDeleter>;

// Returns a copy, as the value found belongs to the probe and goes away with it.
std::string lookup(blkid_probe p, const char* name) {
  const char* value = nullptr;
  if (blkid_probe_lookup_value(p, name, &value, nullptr) == 0 && value) return value;
  return "";
}

}  // namespace

// Leaves the entity as it was when nothing is found, so a caller reusing one must clear fsType
// first.
void probeFileSystem(int fd, uint64_t offset, uint64_t size, ImageEntity& entity) {
  Probe probe(blkid_new_probe());
  if (!probe || blkid_probe_set_device(probe.get(), fd, blkid_loff_t(offset), blkid_loff_t(size)) != 0) return;
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL);
  blkid_probe_enable_partitions(probe.get(), 0);
  // Nonzero covers conflicting signatures as well as errors and no match, so an ambiguous area
  // gets no type.
  if (blkid_do_safeprobe(probe.get()) != 0) return;
  entity.fsType = lookup(probe.get(), "TYPE");
  if (auto label = lookup(probe.get(), "LABEL"); !label.empty()) entity.label = label;
}

std::optional<std::vector<ImageEntity>> readImageLayout(int fd, std::string* why) {
  Probe probe(blkid_new_probe());
  if (!probe || blkid_probe_set_device(probe.get(), fd, 0, 0) != 0) {
    *why = "cannot probe the image";
    return std::nullopt;
  }
  blkid_probe_enable_partitions(probe.get(), 1);
  blkid_probe_set_partitions_flags(probe.get(), BLKID_PARTS_ENTRY_DETAILS);
  std::vector<ImageEntity> entities;
  if (blkid_partlist list = blkid_probe_get_partitions(probe.get())) {
    const int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count; ++i) {
      blkid_partition part = blkid_partlist_get_partition(list, i);
      // Extended partitions only hold further tables.
      if (blkid_partition_is_extended(part)) continue;
      ImageEntity e;
      // libblkid counts in 512-byte sectors: a start of 2048 becomes byte offset 1048576.
      e.offset = uint64_t(blkid_partition_get_start(part)) * 512;
      e.size = uint64_t(blkid_partition_get_size(part)) * 512;
      if (const char* type = blkid_partition_get_type_string(part))
        e.contentHint = type;
      else
        e.contentHint = "0x" + [&] {
          char hex[8];
          std::snprintf(hex, sizeof hex, "%02x", blkid_partition_get_type(part));
          return std::string(hex);
        }();
      probeFileSystem(fd, e.offset, e.size, e);
      entities.push_back(std::move(e));
    }
    // A table with no partitions, or only extended ones, falls through to the whole-file probe.
    if (!entities.empty()) return entities;
  }
  ImageEntity whole;
  probeFileSystem(fd, 0, 0, whole);
  if (whole.fsType.empty()) {
    *why = "not a disk image this system can read";
    return std::nullopt;
  }
  whole.contentHint = whole.fsType;
  entities.push_back(std::move(whole));
  return entities;
}

}  // namespace ha::imagetool
