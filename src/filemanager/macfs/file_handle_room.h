#pragma once
// Room for an item's file handle as name_to_handle_at() gives it: the kernel's largest
// handle (MAX_HANDLE_SZ) fits.
#include <cstddef>

namespace ha::macfs {

inline constexpr size_t kFileHandleRoom = 128;

}  // namespace ha::macfs
