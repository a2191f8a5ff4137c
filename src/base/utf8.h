#pragma once
// UTF-8 to code points and back, shared by the string conversions of the base library.
#include <optional>
#include <string>
#include <string_view>

namespace ha {

// Strict decoding: no overlongs, surrogates or values above U+10FFFF.
std::optional<std::u32string> decodeUtf8(std::string_view s);
void appendUtf8(std::string& out, char32_t c);
std::string encodeUtf8(std::u32string_view s);

}  // namespace ha
