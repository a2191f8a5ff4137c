/*
 * Checks, converts and edits text, handing back new strings or byte blocks. Functions that deal in
 * characters decode the UTF-8 to code points first, and text that fails to decode comes back
 * unchanged, as a mismatch or as nothing, depending on the function; the ASCII tests and the path
 * functions work on bytes. Calls share just two things: the atomic scramble key and the locale
 * made at the first case mapping. Scrambling and unscrambling run through one function, because
 * XOR with the same key bytes undoes itself.
 */
#include "base/string_additions.h"

#include <atomic>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <vector>

#include "base/mac_roman.h"
#include "base/scramble_key.h"
#include "base/utf8.h"

namespace ha {
namespace {

std::atomic<char> gScrambleKey{kScrambleDefaultKey};

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed isAsciiHexDigit. The 0x20 bit folds upper case to lower: 'F'
// becomes 'f' and gives 15.
int hexValue(char c) {
  if (isAsciiDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Empty text passes, and so do isDecimalStr("") and isHexStr("").
template <typename Pred>
bool allOf(std::string_view s, Pred pred) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

// Keeps empty parts, so n separators always give n + 1 parts, which the address and GUID tests
// count on. The parts are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Case mapping by Unicode, independent of the process locale.
locale_t utf8Locale() {
  // Made once and kept for the life of the process. It is null where the system lacks this locale,
  // and mapCase then changes ASCII letters only.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

std::u32string mapCase(std::u32string_view s, bool lower) {
  std::u32string out(s);
  if (locale_t loc = utf8Locale()) {
    for (char32_t& c : out) c = char32_t(lower ? towlower_l(wint_t(c), loc) : towupper_l(wint_t(c), loc));
  } else {
    for (char32_t& c : out)
      if (c < 0x80) c = char32_t(lower ? std::tolower(int(c)) : std::toupper(int(c)));
  }
  return out;
}

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// The platform's path components: a leading "/" is a component of its own, as is a
// trailing one; repeated separators count once.
std::vector<std::string> pathComponents(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  if (path.front() == '/') out.emplace_back("/");
  for (std::string_view part : split(path, '/'))
    if (!part.empty()) out.emplace_back(part);
  // The size test keeps "/" from counting twice, while "/a//b/" gives "/", "a", "b", "/".
  if (path.size() > 1 && path.back() == '/') out.emplace_back("/");
  return out;
}

// A "/" component starts an empty path at the root and adds nothing to any other, so a trailing
// separator is lost when the parts are joined again.
std::string appendPathComponent(std::string path, std::string_view component) {
  if (component == "/") return path.empty() ? "/" : path;
  if (!path.empty() && path.back() != '/') path += '/';
  path += component;
  return path;
}

// The platform's extension append: trailing separators go, then ".ext".
std::string appendExtensionPlainly(std::string_view path, std::string_view extension) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // An empty path or one of separators alone has no name to extend and comes back as it was.
  if (p.empty() || p == "/") return std::string(path);
  p += '.';
  p += extension;
  return p;
}

Bytes scramble(std::span<const uint8_t> in, std::optional<std::string_view> key) {
  char fallback = scrambleDefaultKey();
  // The view points at the local fallback, so that variable must live as long as k is used.
  std::string_view k = key && !key->empty() ? *key : std::string_view(&fallback, 1);
  Bytes out(in.size());
  // The index is cut to a byte and the subtraction wraps modulo 256. With key "H" (0x48) the first
  // two bytes are XORed with 0x48 and 0x47, so "AA" becomes 0x09 0x06.
  for (size_t i = 0; i < in.size(); ++i) out[i] = uint8_t(in[i] ^ uint8_t(uint8_t(k[i % k.size()]) - uint8_t(i)));
  return out;
}

}  // namespace

char scrambleDefaultKey() { return gScrambleKey.load(std::memory_order_relaxed); }

bool setScrambleDefaultKey(char key) {
  // Bytes from 0x80 up are refused whether char is signed or not: they are either negative or
  // above 0x7E.
  if (key < 0x21 || key > 0x7E) return false;
  gScrambleKey.store(key, std::memory_order_relaxed);
  return true;
}

std::string stringWithRawCString(std::string_view bytes) { return macRomanToUtf8(bytes.substr(0, bytes.find('\0'))); }

std::optional<std::string> rawCString(std::string_view utf8) { return utf8ToMacRoman(utf8); }

std::string hexStringWithData(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::optional<Bytes> dataFromHexString(std::string_view text) {
  if (text.size() % 2 != 0 || !allOf(text, isAsciiHexDigit)) return std::nullopt;
  Bytes out(text.size() / 2);
  // The even length checked above keeps 2 * i + 1 inside the text. "4F" gives 4 << 4 | 15 = 0x4F.
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(hexValue(text[2 * i]) << 4 | hexValue(text[2 * i + 1]));
  return out;
}

bool isComposedOfSet(std::string_view text, std::string_view set) {
  auto chars = decodeUtf8(text);
  auto members = decodeUtf8(set);
  if (!chars || !members) return false;
  for (char32_t c : *chars)
    if (members->find(c) == std::u32string::npos) return false;
  return true;
}

bool isDecimalStr(std::string_view text) { return allOf(text, isAsciiDigit); }
bool isHexStr(std::string_view text) { return allOf(text, isAsciiHexDigit); }

bool isIPAddressStr(std::string_view text) {
  auto quad = split(text, '.');
  if (quad.size() == 4) {
    bool allDecimal = true;
    for (auto p : quad) allDecimal = allDecimal && isDecimalStr(p);
    if (allDecimal) return true;
  }
  auto groups = split(text, ':');
  if (groups.size() != 8) return false;
  for (auto g : groups)
    if (!isHexStr(g)) return false;
  return true;
}

bool isGUIDFormattedStr(std::string_view text) {
  // Five parts mean exactly four dashes.
  return allOf(text, [](char c) { return isAsciiHexDigit(c) || c == '-'; }) && split(text, '-').size() == 5;
}

std::string alternateCaseString(std::string_view text) {
  auto chars = decodeUtf8(text);
  if (!chars) return std::string(text);
  // A single upper-case letter is enough to choose lower case: "Abc" gives "abc", "abc" gives
  // "ABC" and "123" stays.
  if (auto lower = mapCase(*chars, true); lower != *chars) return encodeUtf8(lower);
  if (auto upper = mapCase(*chars, false); upper != *chars) return encodeUtf8(upper);
  return std::string(text);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  // Identical bytes match even when they are not UTF-8; differing texts must both decode.
  if (a == b) return true;
  auto x = decodeUtf8(a), y = decodeUtf8(b);
  return x && y && mapCase(*x, true) == mapCase(*y, true);
}

std::string stringByStrippingLeadingsSpaces(std::string_view text) {
  // A leading tab alone does not trigger the strip: "\t a" stays as it is, while " \ta" becomes
  // "a".
  if (text.empty() || text.front() != ' ') return std::string(text);
  size_t i = 0;
  while (i < text.size() && isBlankOrTab(text[i])) ++i;
  return std::string(text.substr(i));
}

std::string stringByStrippingTrailingSpaces(std::string_view text) {
  if (text.empty() || text.back() != ' ') return std::string(text);
  size_t n = text.size();
  while (n > 0 && isBlankOrTab(text[n - 1])) --n;
  return std::string(text.substr(0, n));
}

std::string stringByStrippingLeadingAndTrailingSpaces(std::string_view text) {
  return stringByStrippingTrailingSpaces(stringByStrippingLeadingsSpaces(text));
}

std::string stringByInserting(std::string_view text, std::string_view insert, size_t interval) {
  auto chars = decodeUtf8(text);
  auto ins = decodeUtf8(insert);
  if (interval == 0 || !chars || !ins || interval >= chars->size()) return std::string(text);
  std::u32string out = *chars;
  // Each step passes over the inserted text as well, and the size is read anew as the string
  // grows. "abcdef" with "-" every 2 goes to "ab-cdef", then "ab-cd-ef", and stops at 8, so
  // nothing is added at the end.
  for (size_t at = interval; at < out.size(); at += interval + ins->size()) out.insert(at, *ins);
  return encodeUtf8(out);
}

std::string appendPathExtension(std::string_view path, std::optional<std::string_view> extension) {
  if (!extension) return std::string(path);
  if (path == "~") return extension->starts_with('.') ? "~" + std::string(*extension) : "~." + std::string(*extension);
  // The "~" is set aside so that the rest follows the plain rules: "~/a/" with "txt" gives
  // "~/a.txt", and "~/" stays "~/".
  if (path.size() > 1 && path.front() == '~') return "~" + appendExtensionPlainly(path.substr(1), *extension);
  return appendExtensionPlainly(path, *extension);
}

std::optional<std::string> truncMiddleOfPath(std::string_view path, size_t count) {
  if (count == 0 || path.empty()) return std::string(path);
  std::vector<std::string> comps = pathComponents(path);
  size_t c = comps.size();
  if (count >= c) return std::nullopt;
  // start = trunc(c/2 - trunc(n/2)), at least 0; the run moves left when it would reach
  // the last component.
  long start = long(double(c) * 0.5 - double(count / 2));
  // For "/a/b/c/d/e" and count 2 there are 6 components, so start = 3 - 1 = 2 and end = 4, giving
  // "/a/.../d/e".
  long end = start + long(count);
  // One step left is enough, because count < c keeps end from passing c. "/a" with count 1 has
  // start 1 and end 2, which become 0 and 1: ".../a".
  if (end >= long(c)) {
    --start;
    --end;
  }
  if (start < 0) start = 0;
  std::string out;
  for (long i = 0; i < start; ++i) out = appendPathComponent(std::move(out), comps[size_t(i)]);
  out = appendPathComponent(std::move(out), "...");
  for (size_t i = size_t(end); i < c; ++i) out = appendPathComponent(std::move(out), comps[i]);
  return out;
}

std::string parsablePlist(std::string_view text) {
  static constexpr std::string_view kOpen = "<?xml", kClose = "</plist>";
  size_t from = text.find(kOpen);
  size_t to = text.rfind(kClose);
  // The last test covers a closing tag that stands only before the first opening, where the length
  // would wrap.
  if (from == std::string_view::npos || to == std::string_view::npos || to < from) return {};
  return std::string(text.substr(from, to + kClose.size() - from));
}

Bytes encryptedDataUsingKey(std::string_view text, std::optional<std::string_view> key) {
  // The inverse stops at the first zero byte, so nothing from there on is scrambled.
  text = text.substr(0, text.find('\0'));
  return scramble({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, key);
}

std::optional<std::string> stringWithEncryptedData(std::span<const uint8_t> data, std::optional<std::string_view> key) {
  Bytes plain = scramble(data, key);
  std::string_view s(reinterpret_cast<const char*>(plain.data()), plain.size());
  s = s.substr(0, s.find('\0'));
  // A wrong key is not recognised as such: the result is nothing or some other text.
  if (!decodeUtf8(s)) return std::nullopt;
  return std::string(s);
}

std::string percentEncoded(std::string_view text, std::string_view kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give table indexes from 0 to 15.
  for (unsigned char c : text) {
    const bool letterOrDigit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // A zero byte is encoded even if kept contains one.
    if (letterOrDigit || (c && kept.find(char(c)) != std::string_view::npos)) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace ha
