#pragma once
// The layout of the 80 bytes of an item reference made by the Linux store. A reference
// names an item by the volume's file handle (name_to_handle_at), with the handle of its
// parent folder as a hint for the items the kernel cannot connect to a path by itself; or,
// where the volume gives no handles or the process may not open by handle, by a slot of the
// bounded registry (reference_registry.h).
//
//   0  u32  magic "HaRf"          28  i32  parent handle type
//   4  u8   version (1)           32  24   item handle bytes (zero after its length)
//   5  u8   route (1 handle, 2 registry)
//   6  u8   item handle length    56  20   parent handle bytes (zero after its length)
//   7  u8   parent handle length  76  u32  check word: CRC-32 of bytes 0..75
//   8  u64  volume key (device, major << 32 | minor)
//  16  u64  inode
//  24  i32  item handle type, or the registry slot
//
// Version 2, for a file with more than one link, is the same with the item handle at most
// 20 bytes and a word of the link's leaf name (linkWordOf, never 0) at 52: the reference
// names the link it was made from, and two references of one item still name one item.
//
// decodeReference accepts exactly the bytes encodeReference writes: a null, corrupted or
// made-up reference is refused here, before any system call sees it. All fields are in
// host order; the client treats the bytes as opaque.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "filemanager/macfs/item.h"

namespace ha::macfs {

inline constexpr size_t kMaxItemHandle = 24;
inline constexpr size_t kMaxLinkedItemHandle = 20;
inline constexpr size_t kMaxParentHandle = 20;

struct ReferenceFields {
  enum class Route : uint8_t { Handle = 1, Registry = 2 };
  Route route = Route::Handle;
  uint64_t volume = 0;
  uint64_t inode = 0;
  int32_t handleType = 0;  // the registry slot on that route
  uint8_t handleLength = 0;
  std::array<uint8_t, kMaxItemHandle> handle{};
  int32_t parentType = 0;
  uint8_t parentLength = 0;  // 0: no parent hint
  std::array<uint8_t, kMaxParentHandle> parent{};
  uint32_t link = 0;  // the link's word (version 2); 0: no link named
};

// The word a reference keeps of a link's leaf name (FNV-1a, never 0).
uint32_t linkWordOf(std::string_view leaf);

ItemRef encodeReference(const ReferenceFields& fields);
// The fields, or nothing for bytes that encodeReference cannot have written.
std::optional<ReferenceFields> decodeReference(const ItemRef& ref);

}  // namespace ha::macfs
