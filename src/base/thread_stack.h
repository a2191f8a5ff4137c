#pragma once
// The calling thread's stack, as far as memory goes.
namespace ha {

// Gives the kernel back the pages of the calling thread's stack below the current frame:
// what one deep call (a login) touched and a thread that now mostly waits does not need.
// They come back, zero-filled, when the stack grows that deep again.
void releaseUnusedStack();

}  // namespace ha
