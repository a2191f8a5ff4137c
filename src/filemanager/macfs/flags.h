#pragma once
// The BSD flags of an item, in the client's bits. Immutable, append-only and no-dump are
// the Linux inode flags of the same meaning (the inode-flag ioctls); the others are kept in
// a private attribute. Built by the catalog family.
#include <cstdint>

#include "filemanager/macfs/attributes.h"

namespace ha::macfs {

// The client's flag bits.
inline constexpr uint32_t kUserNoDump = 0x00000001;
inline constexpr uint32_t kUserImmutable = 0x00000002;
inline constexpr uint32_t kUserAppend = 0x00000004;
inline constexpr uint32_t kUserOpaque = 0x00000008;
inline constexpr uint32_t kUserHidden = 0x00008000;
inline constexpr uint32_t kSystemArchived = 0x00010000;
inline constexpr uint32_t kSystemImmutable = 0x00020000;
inline constexpr uint32_t kSystemAppend = 0x00040000;

class Flags {
 public:
  virtual ~Flags() = default;
  virtual Result<uint32_t> flags(const Item& item, LinkMode mode) = 0;
  // Sets exactly these bits; a bit that neither the inode flags nor the private attribute
  // can hold on this volume fails with 45 (ENOTSUP) and changes nothing.
  virtual Status setFlags(const Item& item, uint32_t flags, LinkMode mode) = 0;
};

}  // namespace ha::macfs
