#pragma once
// Memory the allocator holds free, as far as the kernel goes.
#include <cstddef>

namespace ha {

// What the agent's main heap keeps free at its end for the next large reply (M_TOP_PAD).
inline constexpr size_t kKeptHeapEnd = size_t(32) << 20;

// Gives the kernel back the whole pages inside the free blocks of every arena, and what the
// main heap has free at its end beyond `keptAtEnd`. A login's passing work leaves such
// blocks between the objects a session keeps; an idle session would otherwise hold them
// resident. They come back, zero-filled, when the allocator hands them out again.
void releaseFreeHeapPages(size_t keptAtEnd = kKeptHeapEnd);

}  // namespace ha
