#pragma once
// A metadata snapshot of one item: what one statx call tells, taken at one moment. The
// catalog records of native_records.h are built from a snapshot and the item's private
// attributes; operations never read metadata field by field from the file system.
#include <cstdint>
#include <optional>

namespace ha::macfs {

// The item's type, from the mode's file-type bits (mask 0xF000).
enum class ItemKind : uint8_t {
  File,          // 0x8000
  Directory,     // 0x4000
  SymbolicLink,  // 0xA000
  Other,         // devices, FIFOs and sockets
};

struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct ItemStatus {
  ItemKind kind = ItemKind::File;
  uint32_t mode = 0;  // type and permission bits, as the client's stat record has them
  uint32_t linkCount = 0;
  uint32_t userID = 0;
  uint32_t groupID = 0;
  uint64_t size = 0;    // logical size of the data (a link: the length of its text)
  uint64_t blocks = 0;  // 512-byte blocks allocated
  uint64_t inode = 0;
  uint64_t device = 0;  // the volume, as major << 32 | minor
  uint64_t rdev = 0;    // a device's own number, the same way
  uint32_t blockSize = 0;  // the preferred I/O size
  Timestamp accessed, modified, changed;
  std::optional<Timestamp> created;  // absent where the volume keeps no birth time
};

// Whether two statuses are of one item (the same inode of the same volume).
inline bool sameItem(const ItemStatus& a, const ItemStatus& b) { return a.device == b.device && a.inode == b.inode; }

}  // namespace ha::macfs
