#pragma once
// The metadata layer: everything the catalog records and the stat record of an item are
// built from, read together. Beside the statx snapshot it holds what Linux keeps nowhere:
//
//   creation date   trusted.halvoagent.created (set by the client); without it the volume's
//                   birth time; without that, the earlier of the change and modification times
//   backup date     trusted.halvoagent.backup; absent: never backed up
//   Finder info     the client's attribute "com.apple.FinderInfo" (user.com.apple.FinderInfo);
//                   a symbolic link cannot hold user attributes, so its own Finder info lives
//                   in trusted.halvoagent.finderinfo
//   flags           as flags.h says
//
// Dates are stored as 12 bytes, little-endian: i64 seconds since 1970, u32 nanoseconds.
// Every call acts on the item itself for LinkMode::Link (a link's own metadata, its target
// untouched) and through a final link for LinkMode::Target. Failures carry the Darwin errno.
#include <array>
#include <cstdint>
#include <optional>

#include "filemanager/macfs/attributes.h"
#include "filemanager/macfs/item_status.h"

namespace ha::macfs {

using FinderInfo = std::array<uint8_t, 32>;  // Finder info and extended Finder info

struct ItemMetadata {
  ItemStatus status;
  Timestamp creationDate;             // never absent: see above
  std::optional<Timestamp> backupDate;
  std::optional<FinderInfo> finderInfo;  // absent: none stored (reads as 32 zero bytes)
  uint32_t flags = 0;                    // the client's flags
  // Whether the item's attributes, read together, list a POSIX access ACL beyond its mode;
  // none when they were not read.
  std::optional<bool> posixAccessAcl;
  // Whether they list any attribute an access control list is kept in (the client's text,
  // a POSIX access or default ACL); none when they were not read.
  std::optional<bool> aclAttributes;
};

class Metadata {
 public:
  virtual ~Metadata() = default;
  virtual Result<ItemMetadata> metadata(const Item& item, LinkMode mode) = 0;
  // What a file this process has just made exclusively holds, read through its open
  // descriptor `fd` (`path` names it): its status and flags, which it may take from its
  // folder. No file system gives a new file the private attributes, so none is looked for;
  // whether it holds an ACL is not told. By default the item at `path` is read as metadata().
  virtual Result<ItemMetadata> metadataOfNewFile(int fd, const std::string& path) {
    (void)fd;
    return metadata(Item::atPath(path), LinkMode::Link);
  }
  virtual Status setCreationDate(const Item& item, const Timestamp& date, LinkMode mode) = 0;
  // The same for a regular file the caller made and holds open as `fd` (`path` names it),
  // through the descriptor. By default, the item at `path` itself.
  virtual Status setCreationDateOfOpenFile(int fd, const std::string& path, const Timestamp& date) {
    (void)fd;
    return setCreationDate(Item::atPath(path), date, LinkMode::Link);
  }
  virtual Status setBackupDate(const Item& item, const Timestamp& date, LinkMode mode) = 0;
  // 32 zero bytes remove the stored Finder info.
  virtual Status setFinderInfo(const Item& item, const FinderInfo& info, LinkMode mode) = 0;
};

// The type and creator codes Finder info holds (its first two words, big-endian).
inline uint32_t finderInfoWord(const FinderInfo& info, size_t at) {
  return uint32_t(info[at]) << 24 | uint32_t(info[at + 1]) << 16 | uint32_t(info[at + 2]) << 8 | info[at + 3];
}
inline uint32_t finderTypeCode(const FinderInfo& info) { return finderInfoWord(info, 0); }
inline uint32_t finderCreatorCode(const FinderInfo& info) { return finderInfoWord(info, 4); }

// The creation date an item without a stored one shows.
inline Timestamp fallbackCreationDate(const ItemStatus& s) {
  if (s.created) return *s.created;
  const auto& m = s.modified;
  const auto& c = s.changed;
  return (m.seconds < c.seconds || (m.seconds == c.seconds && m.nanoseconds <= c.nanoseconds)) ? m : c;
}

}  // namespace ha::macfs
