#pragma once
// The BSD flags of an item, in the client's bits. Linux holds three of them in inode flags
// (FS_IOC_GETFLAGS/SETFLAGS): immutable, append-only and no-dump. Linux has one immutable
// and one append-only flag where the client has a user and a system one of each, so the
// inode flag is set when either bit is, and the full word lives in the private attribute
// trusted.halvoagent.flags beside it, with every bit Linux has no flag for (opaque, hidden,
// archived, tracked). A symbolic link has no inode flags: its flags live in its own private
// attribute only, and its target is never touched.
#include <cstdint>

#include "filemanager/macfs/attributes.h"

namespace ha::macfs {

// The client's flag bits.
inline constexpr uint32_t kUserNoDump = 0x00000001;
inline constexpr uint32_t kUserImmutable = 0x00000002;
inline constexpr uint32_t kUserAppend = 0x00000004;
inline constexpr uint32_t kUserOpaque = 0x00000008;
inline constexpr uint32_t kUserCompressed = 0x00000020;
inline constexpr uint32_t kUserTracked = 0x00000040;
inline constexpr uint32_t kUserHidden = 0x00008000;
inline constexpr uint32_t kSystemArchived = 0x00010000;
inline constexpr uint32_t kSystemImmutable = 0x00020000;
inline constexpr uint32_t kSystemAppend = 0x00040000;
inline constexpr uint32_t kSystemRestricted = 0x00080000;

class Flags {
 public:
  virtual ~Flags() = default;
  // The item's flags: the inode flags merged with the stored word (an inode flag cleared
  // by another program clears both client bits; one set by another program reads as the
  // system bit). Compression is never reported.
  virtual Result<uint32_t> flags(const Item& item, LinkMode mode) = 0;
  // Sets exactly these bits (compression is ignored). Inode flags are changed only on
  // regular files and folders, opened O_NONBLOCK|O_NOFOLLOW|O_NOCTTY, never on devices or
  // FIFOs. The restricted bit is refused with 1 (EPERM), as the client's platform refuses
  // it outside its system volume; where the volume cannot hold the private attribute and
  // the word needs it, the call fails with 45 (ENOTSUP) and changes nothing.
  virtual Status setFlags(const Item& item, uint32_t flags, LinkMode mode) = 0;
};

}  // namespace ha::macfs
