#pragma once
// Small shared C-style helpers: tick count, Pascal and HFS name conversions, random digit
// strings and file-content equality. PackBits lives in packbits.h, UTCDateTime conversions in
// classic_dates.h; system-sleep assertions and the item-information window, which reach the
// desktop's services, in platform/desktop_utilities.h.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/classic_types.h"

// Sixtieths of a second since the machine started, wrapping at 2^32.
uint32_t GU_TickCount();

// A Pascal string (length byte, then Mac OS Roman bytes) into a zero-terminated C string
// in a 256-byte buffer. A null Pascal string leaves the buffer as it was.
void GU_CopyPascalStringToC(const uint8_t* pascalString, char* cString256);

// UTF-8 text into an HFS name: 0, or -50 when the text is not valid UTF-8 or needs more
// than 255 UTF-16 units. The name is not touched on failure.
int32_t GU_GetHFSUniStrFromString(std::string_view utf8, HFSUniStr255* name);
// An HFS name as UTF-8; nothing when its length exceeds 255. Unpaired surrogates become
// U+FFFD.
std::optional<std::string> GU_CreateStringFromHFSUniStr(const HFSUniStr255& name);

// length random characters '0'..'9', no terminator. Drawn from the kernel's generator, so
// two calls never repeat each other by sharing a seed.
void GU_RAND_Digits(char* buffer, size_t length);

// True when both paths name readable regular files with the same bytes. The paths are used
// byte for byte.
bool GU_FileContentsAreEqual(const char* path1, const char* path2);
