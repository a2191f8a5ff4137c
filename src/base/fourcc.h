#pragma once
// Four-character codes ("CREQ", "arch"): a 32-bit value whose big-endian reading spells the
// code. On the wire it is written like any little-endian header word, so "CREQ" appears as
// the bytes "QERC".
#include <cstdint>
#include <string>
#include <string_view>

namespace ha {

struct FourCC {
  uint32_t value = 0;

  constexpr FourCC() = default;
  constexpr explicit FourCC(uint32_t v) : value(v) {}
  // From a literal of exactly four characters: FourCC("CREQ").
  consteval FourCC(const char (&s)[5])
      : value((uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
              uint32_t(uint8_t(s[3]))) {}

  // From run-time text; anything but four bytes gives 0.
  static constexpr FourCC fromString(std::string_view s) {
    if (s.size() != 4) return FourCC();
    return FourCC((uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
                  uint32_t(uint8_t(s[3])));
  }

  std::string str() const {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = char((value >> (24 - 8 * i)) & 0xFF);
    return s;
  }

  constexpr bool operator==(const FourCC&) const = default;
  constexpr auto operator<=>(const FourCC&) const = default;
};

}  // namespace ha
