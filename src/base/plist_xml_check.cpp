// A scan of an XML property list before libplist reads it. libplist 2.2 recurses once per
// nesting level (a deep enough document overflows the stack), reads integers with
// strtoull in base 0 (so "010" is eight, and out-of-range text saturates or wraps without
// an error), and reads unparsable dates as 1970. The scan enforces the nesting limit and
// admits only number and date text that libplist converts exactly.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "base/plist_internal.h"

namespace ha::plist_detail {
namespace {

// Blank text comes back empty, which each of the number and date checks refuses.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Decimal with an optional minus sign and no leading zeros, in [-2^63, 2^64), or 0x hex
// below 2^64.
bool isExactInteger(std::string_view s) {
  // A bare "0x" is too short for this branch and fails below as a leading zero, as does "-0x1"
  // once its sign is off.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    // Sixteen hex digits are 64 bits, so with the leading zeros gone the length alone settles the
    // range.
    if (s.size() > 16) return false;
    for (char c : s)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
  }
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  // The limit is tested after each digit, so v is at most 2^64 - 1 before the next step and v * 10
  // + 9 cannot overflow 128 bits, however long the text.
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
    if (v > (unsigned __int128)UINT64_MAX) return false;
  }
  // The shift binds tighter than the comparison: -9223372036854775808 passes and
  // -9223372036854775809 fails.
  return negative ? v <= (unsigned __int128)1 << 63 : true;
}

// Takes the special names in any letter case, or else walks sign, digits, point and exponent in
// turn. One digit on either side of the point is enough: "5." and ".5" pass, while "." and "1e"
// fail.
bool isExactReal(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  for (std::string_view special : {"nan", "inf", "infinity"}) {
    if (body.size() == special.size() && std::equal(body.begin(), body.end(), special.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      return true;
  }
  // Plain decimal notation only: no hexadecimal floats.
  size_t i = 0, n = body.size(), mantissa = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mantissa;
  if (i < n && body[i] == '.') {
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mantissa;
  }
  if (mantissa == 0) return false;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  // Whatever the walk could not use makes the text invalid: "1.2.3" stops at its second point.
  return i == n;
}

bool fail(std::string& error, std::string why) {
  error = "XML property list: " + why;
  return false;
}

}  // namespace

// One forward pass with a depth counter in place of recursion, so deep nesting cannot exhaust the
// stack here. The error text is written only on failure and the element count only on success.
bool checkXml(std::span<const uint8_t> bytes, const PlistReadLimits& limits, std::string& error,
              uint64_t* elementCount) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  unsigned depth = 0;
  size_t i = 0;
  uint64_t elements = 0;
  auto skipPast = [&](std::string_view end) {
    size_t j = s.find(end, i);
    if (j == std::string_view::npos) return false;
    i = j + end.size();
    return true;
  };
  while ((i = s.find('<', i)) != std::string_view::npos) {
    std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--")) {
      if (!skipPast("-->")) return fail(error, "unterminated comment");
      continue;
    }
    // Markup inside CDATA is plain text, so an "<array>" there must not change the depth.
    if (rest.starts_with("<![CDATA[")) {
      if (!skipPast("]]>")) return fail(error, "unterminated CDATA section");
      continue;
    }
    if (rest.starts_with("<?")) {
      if (!skipPast("?>")) return fail(error, "unterminated processing instruction");
      continue;
    }
    size_t close = s.find('>', i);
    if (close == std::string_view::npos) return fail(error, "unterminated tag");
    std::string_view tag = s.substr(i + 1, close - i - 1);
    i = close + 1;
    if (tag.starts_with("!")) {  // DOCTYPE
      // An internal subset has declarations with ">" of their own, so the tag would seem to end
      // too early, and its entities could bring in markup that the scan does not see.
      if (tag.find('[') != std::string_view::npos) return fail(error, "DTD internal subset");
      continue;
    }
    bool closing = tag.starts_with("/");
    bool selfClosing = tag.ends_with("/");
    if (closing) tag.remove_prefix(1);
    // Self-closing elements count as well: "<dict/>" adds one.
    if (!closing) ++elements;
    std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
    if (name == "array" || name == "dict") {
      if (closing) {
        // A stray closing tag leaves the depth at 0, since the unsigned counter would wrap below
        // it.
        if (depth > 0) --depth;
      } else if (depth + 1 > limits.maxDepth) {
        // An empty container is refused too when it would sit one level too deep: with a limit of
        // 2, "<array/>" inside two arrays fails.
        return fail(error, "nesting too deep");
      } else if (!selfClosing) {
        // A self-closing container has no end tag to lower the depth again, so it never raises it.
        ++depth;
      }
      continue;
    }
    if (closing || (name != "integer" && name != "real" && name != "date")) continue;
    if (selfClosing) return fail(error, "empty <" + std::string(name) + ">");
    size_t end = s.find('<', i);
    // The text must run straight to its own end tag. A comment, CDATA section or child element in
    // between would split it, and the checks would see only the first piece.
    if (end == std::string_view::npos || !s.substr(end).starts_with("</" + std::string(name) + ">"))
      return fail(error, "bad <" + std::string(name) + "> element");
    std::string_view text = trim(s.substr(i, end - i));
    bool ok = name == "integer" ? isExactInteger(text)
              : name == "real"  ? isExactReal(text)
                                : parseXmlDate(text).has_value();
    if (!ok) return fail(error, "bad " + std::string(name) + " \"" + std::string(text.substr(0, 40)) + "\"");
    // Leaves i on the end tag, which the next round reads and skips as a closing one.
    i = end;
  }
  if (elementCount) *elementCount = elements;
  return true;
}

}  // namespace ha::plist_detail
