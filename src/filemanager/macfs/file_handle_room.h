#pragma once
// Room for an item's file handle as name_to_handle_at() gives it: the kernel's largest
// handle (MAX_HANDLE_SZ) fits.
#include <array>
#include <cstddef>
#include <cstdint>

namespace ha::macfs {

inline constexpr size_t kFileHandleRoom = 128;

// An item's file handle as the kernel gives it.
struct FileHandle {
  int type = 0;
  size_t length = 0;
  std::array<uint8_t, kFileHandleRoom> bytes{};
};

}  // namespace ha::macfs
