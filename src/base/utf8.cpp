/*
 * Converts between UTF-8 bytes and code points, one character at a time. decodeOne() holds the
 * strict checks for both decodeUtf8(), which gives up at the first bad sequence, and
 * isValidUtf8(), which calls it only for bytes from 0x80 up.
 */
#include "base/utf8.h"

#include <cstdint>

namespace ha {
namespace {

// Decodes the character at s[i]; its length, or 0 when it is not well-formed.
size_t decodeOne(std::string_view s, size_t i, char32_t& cp) {
  uint8_t c = uint8_t(s[i]);
  size_t len;
  // The smallest code point that needs this length: C0 80 decodes to 0, below 0x80, and is refused
  // as overlong.
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    cp = c & 0x1F;
    len = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    cp = c & 0x0F;
    len = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    cp = c & 0x07;
    len = 4;
    min = 0x10000;
  } else
    return 0;
  // Both callers keep i below s.size(), so the subtraction cannot wrap. A character cut off at the
  // end is refused before its missing bytes are read.
  if (len > s.size() - i) return 0;
  for (size_t k = 1; k < len; ++k) {
    uint8_t cc = uint8_t(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

std::string encodeUtf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) appendUtf8(out, c);
  return out;
}

std::optional<std::u32string> decodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = decodeOne(s, i, cp);
    if (len == 0) return std::nullopt;
    out += cp;
    i += len;
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (uint8_t(s[i]) < 0x80) {  // most names are ASCII: no decoding
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = decodeOne(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace ha
