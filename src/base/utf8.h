#pragma once
// UTF-8 helpers for text that crosses the wire or the disk.
#include <string>
#include <string_view>

namespace ha {

// Appends the code point (at most U+10FFFF; the caller has checked it) as UTF-8.
void appendUtf8(std::string& out, char32_t cp);

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view s);

}  // namespace ha
