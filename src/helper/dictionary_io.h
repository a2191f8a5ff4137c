#pragma once
// Framed property-list dictionaries between a helper tool and its caller: a 4-byte
// big-endian length, then an XML dictionary; a reply may be followed by the descriptors it
// lists. Both sides use these functions. Each answers 0 or an error number:
//   -50   length 0, binary form, or a root that is not a dictionary
//   -108  length above 1 MiB (refused before the body is read), or no memory for the body
//   -4960 the body is no property list at all (or a value cannot be written as one)
//   32    end of data before the count, other errno values (Darwin numbering) as they come
#include <cstdint>

#include "base/value.h"

namespace ha {

// Reserved keys of the framework.
inline constexpr const char* kMoreSecErrorNumberKey = "com.apple.dts.MoreIsBetter.MoreSec.ErrorNumber";
inline constexpr const char* kMoreSecDescriptorsKey = "com.apple.dts.MoreIsBetter.MoreSec.FDs";

inline constexpr uint32_t kMaxFramedDictionaryBytes = 0x100000;
// Nesting allowed in a framed dictionary: deep enough for any request, shallow enough for
// the tool's 512 KiB stack.
inline constexpr unsigned kMaxFramedDictionaryDepth = 64;

int WriteDictionaryToDescriptor(const Value& dictionary, int fd);
int CopyDictionaryFromDescriptor(int fd, Value* dictionary);

// The reply, then one descriptor message for each number in its descriptor array (an entry
// that is not an array sends none; an element that is not an integer gives 22).
int WriteDictionaryAndDescriptors(const Value& dictionary, int socket);
// Reads a reply and the descriptors its descriptor array announces, and answers it with the
// array holding the descriptors as received here. 5401 when the entry is not an array; on
// any failure every descriptor received is closed and *dictionary is left untouched.
int CopyDictionaryTranslatingDescriptors(int socket, Value* dictionary);

// Closes every descriptor number in an array of numbers; anything else is ignored.
void MoreSecCloseDescriptorArray(const Value* descriptors);
// The reply's error number; -4960 when it has none; -1 for no reply.
int MoreSecGetErrorFromResponse(const Value* reply);

}  // namespace ha
