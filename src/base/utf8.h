#pragma once
// UTF-8 helpers for text that crosses the wire or the disk. Decoding is strict: shortest
// forms only, no surrogates, nothing above U+10FFFF.
#include <optional>
#include <string>
#include <string_view>

namespace ha {

// Appends the code point (at most U+10FFFF; the caller has checked it) as UTF-8.
void appendUtf8(std::string& out, char32_t cp);
std::string encodeUtf8(std::u32string_view s);

// The code points of well-formed UTF-8; nothing for anything else.
std::optional<std::u32string> decodeUtf8(std::string_view s);

// Well-formed UTF-8.
bool isValidUtf8(std::string_view s);

}  // namespace ha
