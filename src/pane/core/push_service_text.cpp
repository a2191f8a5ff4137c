/*
 * Turns the push service's replies into dictionaries, payload dictionaries into JSON text, and
 * request text into a checksum. parsePushReply picks a parser by the first character, and both
 * parsers give nothing instead of an empty dictionary. JSON passes through two recursive
 * converters, one for each direction, where a single element that cannot be converted fails the
 * whole result, so callers never get a partial one. The functions keep no state between calls and
 * can be called in any order.
 */
#include "pane/core/push_service_text.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/general_cipher.h"
#include "base/string_additions.h"

namespace ha {
namespace {

using Json = nlohmann::json;

// Replies are flat dictionaries; anything nested this deep is not one of them, and the
// conversion below must not recurse without a bound on text from the network.
constexpr int kMaxReplyDepth = 16;

// Scalars count towards the depth too: the reply object is at 0 and its direct values at 1, so a
// value at 17 refuses the whole reply.
std::optional<Value> valueOfJson(const Json& j, int depth) {
  if (depth > kMaxReplyDepth) return std::nullopt;
  switch (j.type()) {
    case Json::value_t::object: {
      Value::Dictionary d;
      for (const auto& [k, v] : j.items()) {
        auto item = valueOfJson(v, depth + 1);
        if (!item) return std::nullopt;
        d.insert_or_assign(k, std::move(*item));
      }
      return Value(std::move(d));
    }
    case Json::value_t::array: {
      Value::Array a;
      for (const Json& v : j) {
        auto item = valueOfJson(v, depth + 1);
        if (!item) return std::nullopt;
        a.push_back(std::move(*item));
      }
      return Value(std::move(a));
    }
    case Json::value_t::string:
      return Value(j.get<std::string>());
    case Json::value_t::boolean:
      return Value::boolean(j.get<bool>());
    case Json::value_t::number_integer:
      return Value(j.get<int64_t>());
    // A reply's 5 is parsed as unsigned and leaves here signed; 9223372036854775808, one above the
    // signed maximum, stays unsigned.
    case Json::value_t::number_unsigned: {  // every non-negative integer; signed when it fits
      uint64_t n = j.get<uint64_t>();
      if (n <= uint64_t(std::numeric_limits<int64_t>::max())) return Value(int64_t(n));
      return Value(n);
    }
    case Json::value_t::number_float:
      return Value(j.get<double>());
    // JSON null ends up here, so its key stays in the dictionary with a default-constructed value.
    default:
      return Value();
  }
}

std::optional<Json> jsonOfValue(const Value& v) {
  switch (v.type()) {
    case ValueType::Null:
      return Json(nullptr);
    case ValueType::Boolean:
      return Json(v.boolValue());
    case ValueType::Integer:
      if (v.isUnsigned()) return Json(v.unsignedLongLongValue());
      return Json(v.longLongValue());
    case ValueType::Real:
      // The JSON library would write NaN or infinity as null without an error, so they are refused
      // here.
      if (!std::isfinite(v.doubleValue())) return std::nullopt;
      return Json(v.doubleValue());
    case ValueType::String:
      return Json(v.stringValue());
    case ValueType::Array: {
      Json a = Json::array();
      for (const Value& item : v.arrayValue()) {
        auto j = jsonOfValue(item);
        if (!j) return std::nullopt;
        a.push_back(std::move(*j));
      }
      return a;
    }
    case ValueType::Dictionary: {
      Json o = Json::object();
      for (const auto& [k, item] : v.dictionaryValue()) {
        auto j = jsonOfValue(item);
        if (!j) return std::nullopt;
        o[k] = std::move(*j);
      }
      return o;
    }
    default:
      return std::nullopt;
  }
}

std::optional<Value::Dictionary> parseJsonReply(std::string_view text) {
  // The parser itself keeps its own stack; only the conversion needs the depth bound.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text comes back as a discarded value. The object check also
  // guarantees that the dictionary access below fits the converted type.
  if (j.is_discarded() || !j.is_object() || j.empty()) return std::nullopt;
  auto v = valueOfJson(j, 0);
  if (!v) return std::nullopt;
  return v->dictionaryValue();
}

// For example, "a=1<br>b<br>c=2=3<br>d=" gives a and d: "b" has no "=", "c=2=3" has two, and an
// empty value is allowed. A repeated key keeps its last value.
std::optional<Value::Dictionary> parsePairsReply(std::string_view text) {
  static constexpr std::string_view kBreak = "<br>";
  Value::Dictionary d;
  for (size_t start = 0;;) {
    size_t end = text.find(kBreak, start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.find('=', eq + 1) == std::string_view::npos)
      d.insert_or_assign(std::string(piece.substr(0, eq)), Value(piece.substr(eq + 1)));
    // This test follows the piece's handling because the last piece has no break after it.
    if (end == std::string_view::npos) break;
    start = end + kBreak.size();
  }
  if (d.empty()) return std::nullopt;
  return d;
}

std::string repeatedTo(std::string_view pad, size_t length) {
  std::string out;
  // An empty pad would never grow the text, and the loop below would not end.
  if (pad.empty()) return out;
  while (out.size() < length) out += pad;
  out.resize(length);
  return out;
}

std::string lowerHexDigest(std::string_view text, int scheme, int length) {
  std::string hex = VLBGeneralCipher::hashString(text, scheme, length, /*rawOutput=*/false).value_or("");
  // The MD5 digits are hashed again as text, so their case changes the final checksum. The cast
  // keeps negative char values out of tolower, where they are undefined.
  for (char& c : hex) c = char(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace

std::optional<Value::Dictionary> parsePushReply(std::string_view text) {
  // Only the very first character decides: JSON after leading white space is read as pairs.
  if (text.starts_with("{")) return parseJsonReply(text);
  return parsePairsReply(text);
}

std::optional<std::string> jsonObjectText(const Value::Dictionary& payload) {
  auto j = jsonOfValue(Value(payload));
  if (!j) return std::nullopt;
  try {
    return j->dump();
  } catch (const Json::exception&) {  // text that is not UTF-8
    return std::nullopt;
  }
}

std::string pushChecksum(std::string_view text, std::string_view padA, std::string_view padB) {
  constexpr size_t kPaddedDigest = 100, kPadded = 200;
  std::string md5 = lowerHexDigest(text, VLBGeneralCipher::kSchemeMD5, 16);
  // An MD5 of 32 digits leaves 100 - 32 = 68 characters of padA, which is 17 repeats of a
  // four-character pad.
  std::string first = repeatedTo(padA, kPaddedDigest - md5.size()) + md5;
  // padB starts afresh at its first character and fills the remaining 200 - 100 = 100.
  std::string whole = first + repeatedTo(padB, kPadded - first.size());
  return lowerHexDigest(whole, VLBGeneralCipher::kSchemeSHA1, 20);
}

}  // namespace ha
