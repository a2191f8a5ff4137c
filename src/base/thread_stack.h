#pragma once
// The calling thread's stack, as far as memory goes.
#include <cstddef>

namespace ha {

// The bytes of the calling thread's stack left below the current frame (the most a size_t
// holds when that cannot be told): a recursive walk whose depth the data decides stops
// before it runs out.
size_t stackRoomLeft();

// Gives the kernel back the pages of the calling thread's stack below the current frame:
// what one deep call (a login) touched and a thread that now mostly waits does not need.
// They come back, zero-filled, when the stack grows that deep again.
void releaseUnusedStack();

}  // namespace ha
