#pragma once
// The member list of a ZIP archive, read from its central directory (the list unzip
// extracts by): each member's name as stored and whether its Unix mode says symbolic link.
// The archive comes from outside: every read is bounded by the file's size and by the
// limits below, and anything that does not parse is no list.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

namespace ha::macfs {

struct ZipMember {
  std::string name;
  bool isLink = false;
  friend bool operator==(const ZipMember&, const ZipMember&) = default;
};

struct ZipListLimits {
  uint64_t maxMembers = 4u << 20;
  uint64_t maxDirectoryBytes = uint64_t(256) << 20;
};

// Reads `length` bytes at `offset` of the archive; nothing when they cannot all be read.
using ZipReadAt = std::function<std::optional<Bytes>(uint64_t offset, size_t length)>;

// The members of an archive of `fileSize` bytes, in central-directory order (ZIP64 end
// records included); nothing when there is no well-formed central directory.
std::optional<std::vector<ZipMember>> readZipMembers(uint64_t fileSize, const ZipReadAt& readAt,
                                                     const ZipListLimits& limits = {});

// The same over an archive held whole in memory.
std::optional<std::vector<ZipMember>> zipMembersOfBytes(const Bytes& archive, const ZipListLimits& limits = {});

}  // namespace ha::macfs
