#pragma once
// The computer icon the agent hands its clients: the icon theme's "computer" icon as a
// TIFF file with one directory a size, written as the running user into the support
// folder's drop folder (the agent made it sticky for this and reads it from there).
namespace ha {

// Sizes above 128 pixels are dropped, smallest first, while more than one size remains.
// Nothing is written without an icon or without the drop folder; a file of another user
// there is left as it is. Qt itself writes only one image a TIFF file, so libtiff does.
void createComputerIcon();

}  // namespace ha
