#pragma once
// Type-encoding strings of typed groups ("@", "iI", "[40000c]", "{name=ii}").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ha {

// The single-type encodings of a group string in order ("iI" gives "i", "I"); nothing
// for an empty, malformed or unsupported string (pointers, unions, qualifiers, '!').
std::optional<std::vector<std::string_view>> splitTypeEncodings(std::string_view group);

struct ArrayEncoding {
  uint64_t count = 0;
  std::string_view element;
};
std::optional<ArrayEncoding> parseArrayEncoding(std::string_view single);

// The field encodings of "{name=fields}"; a structure without fields is refused (it would
// let an array of them cost no input bytes).
std::optional<std::vector<std::string_view>> parseStructEncoding(std::string_view single);

bool isIntegerType(char t);   // c C B s S i I l L q Q
bool isUnsignedType(char t);  // C B S I L Q

}  // namespace ha
