/*
 * Parses type-encoding strings into views without copying any text. singleLength is the recursive
 * core that measures one encoding; splitTypeEncodings applies it repeatedly to cut a group apart,
 * and the array and structure parsers open up one such piece. The views point into the caller's
 * string, which must outlive them.
 */
#include "base/archive/typedstream_encoding.h"

#include <cstring>

namespace ha {

namespace {

constexpr const char* kScalarTypes = "cCBsSiIlLqQfd*+@#%:";

// Length of the single encoding at the front of s; 0 when it is malformed or unsupported.
size_t singleLength(std::string_view s, int nesting) {
  if (s.empty() || nesting > 64) return 0;
  char c = s[0];
  // strchr also finds the terminating zero, so a zero byte needs its own test.
  if (c != 0 && std::strchr(kScalarTypes, c)) return 1;
  if (c != '[' && c != '{') return 0;
  char close = c == '[' ? ']' : '}';
  size_t i = 1;
  if (c == '[') {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == 1) return 0;
    size_t n = singleLength(s.substr(i), nesting + 1);
    if (n == 0) return 0;
    i += n;
  } else {
    while (i < s.size() && s[i] != '=' && s[i] != '}' && s[i] != '{' && s[i] != '[') ++i;
    // For "{name=ii}" the name ends at '=', two fields of length 1 follow and the result is 9.
    // "{name}" passes here too, but parseStructEncoding refuses it.
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && s[i] != close) {
        size_t n = singleLength(s.substr(i), nesting + 1);
        if (n == 0) return 0;
        i += n;
      }
    }
  }
  if (i >= s.size() || s[i] != close) return 0;
  return i + 1;
}

}  // namespace

std::optional<std::vector<std::string_view>> splitTypeEncodings(std::string_view group) {
  std::vector<std::string_view> out;
  while (!group.empty()) {
    size_t n = singleLength(group, 0);
    if (n == 0) return std::nullopt;
    out.push_back(group.substr(0, n));
    group.remove_prefix(n);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<ArrayEncoding> parseArrayEncoding(std::string_view s) {
  if (s.size() < 4 || s.front() != '[' || s.back() != ']') return std::nullopt;
  ArrayEncoding a;
  size_t i = 1;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Refuses before the multiplication can wrap: up to this bound, count * 10 + 9 still fits in
    // 64 bits.
    if (a.count > (UINT64_MAX - 9) / 10) return std::nullopt;
    a.count = a.count * 10 + uint64_t(s[i] - '0');
  }
  if (i == 1) return std::nullopt;
  a.element = s.substr(i, s.size() - 1 - i);
  if (singleLength(a.element, 0) != a.element.size()) return std::nullopt;
  return a;
}

std::optional<std::vector<std::string_view>> parseStructEncoding(std::string_view s) {
  if (s.size() < 3 || s.front() != '{' || s.back() != '}') return std::nullopt;
  size_t eq = s.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // For "{name=ii}" eq is 5, and the length 9 - 5 - 2 = 2 leaves "ii".
  auto fields = splitTypeEncodings(s.substr(eq + 1, s.size() - eq - 2));
  if (!fields) return std::nullopt;
  return fields;
}

bool isIntegerType(char t) { return t && std::strchr("cCBsSiIlLqQ", t); }
bool isUnsignedType(char t) { return t && std::strchr("CBSILQ", t); }

}  // namespace ha
