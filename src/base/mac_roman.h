#pragma once
// Mac OS Roman, by Apple's own mapping table. glibc's "MACINTOSH" charset differs from it
// (the currency sign, the Apple logo), so iconv is not used.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ha {

char16_t macRomanToUnicode(uint8_t byte);
// Every byte string is valid Mac OS Roman.
std::string macRomanToUtf8(std::string_view bytes);
// Nothing when the text holds a character Mac OS Roman cannot represent, or bad UTF-8.
std::optional<std::string> utf8ToMacRoman(std::string_view utf8);

}  // namespace ha
