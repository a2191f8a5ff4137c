/*
 * Keeps property-list arrays newest first: new entries go in at the front, and the cut to the
 * limit takes from the back. The add functions change only the array in memory; writeRecentList
 * then stores it whole. They keep text as given, so client text has to pass the sanitizers
 * beforehand.
 */
#include "agent/recent_lists.h"

#include <cctype>

#include "platform/status_file_io.h"
#include "base/plist.h"
#include "base/utf8.h"

namespace ha {
namespace {

// A limit of 0 empties the list, the entry just added included.
void trimTo(Value::Array& list, size_t limit) {
  while (list.size() > limit) list.pop_back();
}

bool allowedInXml(char32_t c) {
  if (c == 0x9 || c == 0xA || c == 0xD) return true;
  if (c < 0x20) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

// The next code point of `s` at `i`, or nothing when the bytes there are ill-formed; `len`
// is the number of bytes used (1 for an ill-formed byte).
std::optional<char32_t> nextCodePoint(std::string_view s, size_t i, size_t& len) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xC3 means 2 bytes. A stray continuation byte such as 0x80
  // gets 1 and is then refused by the decoder.
  len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) return len = 1, std::nullopt;
  auto decoded = decodeUtf8(s.substr(i, len));  // strict: shortest forms, no surrogates
  if (!decoded || decoded->size() != 1) return len = 1, std::nullopt;
  return (*decoded)[0];
}

}  // namespace

std::optional<Value::Array> readRecentList(const std::string& path) {
  auto v = readPropertyListFile(path);
  if (!v || !v->isArray()) return std::nullopt;
  return v->arrayValue();
}

bool writeRecentList(const std::string& path, const Value::Array& list) {
  return writeStatusPropertyList(path, Value::array(list), 0644).written;
}

void addRecentErrorInfo(Value::Array& list, const std::string& message, int32_t code, double nowSince2001,
                        size_t limit) {
  Value entry = Value::dictionary();
  entry.set(recentkey::kErrorMessage, Value(message));
  entry.set(recentkey::kErrorCode, Value(code));
  entry.set(recentkey::kTimeStamp, Value::date(nowSince2001));
  list.insert(list.begin(), std::move(entry));
  trimTo(list, limit);
}

// All checks come before the insertion, so a refused record leaves the list unchanged.
bool addRecentConnectionInfo(Value::Array& list, const Value& record, const std::string& guid, size_t limit) {
  if (guid.empty() || !record.isDictionary()) return false;
  // A missing or non-numeric count is taken as 0.
  auto count = [&](const char* key) -> int64_t {
    const Value* v = record.find(key);
    return v && v->isNumber() ? v->longLongValue() : 0;
  };
  const Value* role = record.find("remote_role");
  if (role && role->isString() && role->stringValue() == "Monitor") return false;
  if (count("rx_ct") <= 0 && count("tx_ct") <= 0) return false;
  const Value* primary = record.find("primary");
  if (!primary || !primary->boolValue()) return false;
  list.insert(list.begin(), Value::dictionary({{guid, record}}));
  trimTo(list, limit);
  return true;
}

std::string sanitizeClientText(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(std::min(text.size(), kClientTextLimit));
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    auto cp = nextCodePoint(text, i, len);
    std::string_view piece = cp && allowedInXml(*cp) ? text.substr(i, len) : kReplacement;
    // A replacement takes three bytes, so 1024 ill-formed bytes give 341 of them, 1023 bytes in
    // all.
    if (out.size() + piece.size() > kClientTextLimit) break;
    out.append(piece);
    // After an ill-formed byte this moves on by one, so a valid character right behind a broken
    // sequence is kept.
    i += len;
  }
  return out;
}

Value sanitizeClientValue(const Value& value) {
  return value.isString() ? Value(sanitizeClientText(value.stringValue())) : value;
}

}  // namespace ha
