// ha::Value <-> libplist trees. libplist 2.2 keeps, per integer node, whether it came from
// the 16-byte binary form (or from XML text above 2^63), and writes such a node in that
// form, but its API can neither create such a node (plist_new_uint makes an 8-byte one,
// which reads back negative) nor report it (plist_get_uint_val returns the bare bits).
// Its own XML reader does create one, so that is how we make them; and comparing a node
// with one made that way tells the two kinds apart.
#include <plist/plist.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/plist_internal.h"
#include "base/utf8.h"

namespace ha::plist_detail {
namespace {

// Frees the node with everything below it, so a Node may own only a root or an item not yet
// attached to a container.
struct NodeFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using Node = std::unique_ptr<void, NodeFree>;

constexpr double kInt32Min = double(INT32_MIN), kInt32Max = double(INT32_MAX);

// The element goes into the document unescaped, so callers pass markup built from digits or a
// formatted date. A null Node comes back when libplist makes nothing of it.
Node nodeFromXmlElement(const std::string& element) {
  std::string doc = "<plist version=\"1.0\">" + element + "</plist>";
  plist_t n = nullptr;
  plist_from_xml(doc.data(), uint32_t(doc.size()), &n);
  return Node(n);
}

// An integer node in the unsigned 16-byte form.
Node wideIntegerNode(uint64_t v) { return nodeFromXmlElement("<integer>" + std::to_string(v) + "</integer>"); }

// Meaningful only with the top bit set: -1 and 18446744073709551615 share the same 64 bits, and
// only the comparison separates them. A smaller number's XML gives an ordinary node, which would
// match too.
bool isWideInteger(plist_t node, uint64_t bits) {
  Node wide = wideIntegerNode(bits);
  return wide && plist_compare_node_value(node, wide.get());
}

std::optional<double> dateOf(plist_t node) {
  int32_t sec = 0, usec = 0;
  plist_get_date_val(node, &sec, &usec);
  // Either extreme is taken to mean that the seconds did not fit, so a date exactly on one of them
  // also goes through its text.
  if (sec != INT32_MIN && sec != INT32_MAX) return double(sec) + usec / 1e6;
  // Outside the API's 32-bit range libplist still holds the date; its XML text has it.
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(node, &xml, &len);
  if (!xml) return std::nullopt;
  std::string_view text(xml, len);
  std::optional<double> t;
  size_t b = text.find("<date>"), e = text.find("</date>");
  if (b != std::string_view::npos && e != std::string_view::npos && e > b) {
    // A year before 1000 comes without its leading zeros.
    std::string date(text.substr(b + 6, e - b - 6));
    const size_t dash = date.find('-');
    // For "259-01-25T00:00:00Z" the dash is at 3, so one zero goes in front, giving the four-digit
    // year parseXmlDate expects.
    if (dash != std::string::npos && dash < 4) date.insert(0, 4 - dash, '0');
    t = parseXmlDate(date);
  }
  // `text` views this buffer, so it is released only after the date has been copied out and
  // parsed.
  plist_to_xml_free(xml);
  return t;
}

// Turns a borrowed tree into a Value depth first; the caller keeps ownership of the nodes. It
// recurses once per nesting level without a limit of its own, so depth has to be bounded
// beforehand. The first failure ends the whole conversion, with its reason in error_.
class Reader {
 public:
  explicit Reader(std::string& error) : error_(error) {}

  std::optional<Value> convert(plist_t node) {
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Value::boolean(b != 0);
      }
      case PLIST_UINT: {
        uint64_t bits = 0;
        plist_get_uint_val(node, &bits);
        // The cheap test of the top bit comes first, so the XML parse inside isWideInteger is paid
        // only for negative or very large numbers.
        if ((bits >> 63) && isWideInteger(node, bits)) return Value::uinteger(bits, NumType::ULongLong);
        return Value::integer(int64_t(bits), NumType::LongLong);
      }
      case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return Value(d);
      }
      case PLIST_STRING: {
        uint64_t len = 0;
        const char* p = plist_get_string_ptr(node, &len);
        // A null pointer becomes an empty string, since building a std::string from null is
        // undefined.
        std::string s(p ? p : "", p ? len : 0);
        if (!isValidUtf8(s)) return failed("string is not UTF-8");
        return Value(std::move(s));
      }
      case PLIST_DATA: {
        uint64_t len = 0;
        const char* p = plist_get_data_ptr(node, &len);
        return Value::data(p, p ? len : 0);
      }
      case PLIST_DATE: {
        auto t = dateOf(node);
        if (!t) return failed("unreadable date");
        return Value::date(*t);
      }
      case PLIST_UID: {
        uint64_t u = 0;
        plist_get_uid_val(node, &u);
        return Value::uid(u);
      }
      case PLIST_ARRAY: {
        Value::Array a;
        uint32_t n = plist_array_get_size(node);
        a.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
          auto v = convert(plist_array_get_item(node, i));
          if (!v) return std::nullopt;
          a.push_back(std::move(*v));
        }
        return Value(std::move(a));
      }
      case PLIST_DICT: {
        Value::Dictionary d;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        // The iterator is the caller's to free; holding it here covers the early returns inside
        // the loop as well.
        std::unique_ptr<void, decltype(&std::free)> iter(it, &std::free);
        for (;;) {
          char* key = nullptr;
          plist_t item = nullptr;
          plist_dict_next_item(node, it, &key, &item);
          // A null item marks the end of the dictionary.
          if (!item) {
            std::free(key);
            break;
          }
          std::string k(key ? key : "");
          std::free(key);
          if (!isValidUtf8(k)) return failed("key is not UTF-8");
          auto v = convert(item);
          if (!v) return std::nullopt;
          // If a key comes twice, the later value replaces the earlier one.
          d.insert_or_assign(std::move(k), std::move(*v));
        }
        return Value(std::move(d));
      }
      default:
        return failed("unexpected node");
    }
  }

 private:
  std::optional<Value> failed(const char* why) {
    error_ = std::string("XML property list: ") + why;
    return std::nullopt;
  }
  std::string& error_;
};

// Builds a libplist tree from a Value, children before they are attached. A null Node means
// failure and travels up through the recursion, while each half-built container is freed by its
// own Node.
class Writer {
 public:
  Writer(PlistFormat format, std::string& error) : xml_(format == PlistFormat::XML), error_(error) {}

  Node convert(const Value& v, unsigned depth) {
    switch (v.type()) {
      case ValueType::Boolean:
        return Node(plist_new_bool(v.boolValue()));
      case ValueType::Integer: {
        uint64_t bits = v.rawIntegerBits();
        if (v.isUnsigned() && (bits >> 63)) return wideIntegerNode(bits);
        // Negative numbers pass as their bare bits, which read back negative; unsigned ones with
        // the top bit set must not come here, or they would do the same.
        return Node(plist_new_uint(bits));
      }
      case ValueType::Real:
        return Node(plist_new_real(v.doubleValue()));
      case ValueType::String:
        // Checked before c_str() is used, because an embedded NUL would silently cut the string
        // short.
        if (!checkText(v.stringValue(), "string")) return nullptr;
        return Node(plist_new_string(v.stringValue().c_str()));
      case ValueType::Data: {
        const Bytes& b = v.dataValue();
        return Node(plist_new_data(reinterpret_cast<const char*>(b.data()), b.size()));
      }
      case ValueType::Date:
        return dateNode(v.dateValue());
      case ValueType::UID:
        if (xml_) return failed("a UID has no XML form");
        return Node(plist_new_uid(v.uidValue()));
      case ValueType::Array: {
        // The root is at depth 0, so at most kMaxWriteDepth containers nest. A scalar inside the
        // deepest one still passes, but an empty container there is refused.
        if (depth >= kMaxWriteDepth) return failed("nesting too deep");
        Node a(plist_new_array());
        for (const Value& e : v.arrayValue()) {
          Node n = convert(e, depth + 1);
          if (!n) return nullptr;
          // The array takes over the node; without release() it would be freed twice.
          plist_array_append_item(a.get(), n.release());
        }
        return a;
      }
      case ValueType::Dictionary: {
        if (depth >= kMaxWriteDepth) return failed("nesting too deep");
        Node d(plist_new_dict());
        for (const auto& [key, e] : v.dictionaryValue()) {
          if (!checkText(key, "key")) return nullptr;
          Node n = convert(e, depth + 1);
          if (!n) return nullptr;
          plist_dict_set_item(d.get(), key.c_str(), n.release());
        }
        return d;
      }
      case ValueType::Null:
      case ValueType::URL:
      case ValueType::Object:
        // These three types are the ones with a reason text; for others the function gives null,
        // which must not reach failed().
        return failed(notAPropertyListType(v.type()));
    }
    return failed("unknown value");
  }

 private:
  Node failed(const std::string& why) {
    error_ = "property list: " + why;
    return nullptr;
  }

  // libplist keeps strings as C strings; XML 1.0 has no form for most control characters.
  bool checkText(const std::string& s, const char* what) {
    const char* problem = nullptr;
    if (!isValidUtf8(s)) problem = " is not UTF-8";
    // Bytes from 0x80 up pass here, their encoding having been checked above. The loop stops at
    // the first problem, so that one is reported.
    for (unsigned char c : s) {
      if (problem) break;
      if (c == 0)
        problem = " contains NUL";
      else if (xml_ && c < 0x20 && c != '\t' && c != '\n' && c != '\r')
        problem = " contains a control character XML cannot carry";
    }
    if (problem) failed(what + std::string(problem));
    return !problem;
  }

  Node dateNode(double t) {
    if (!std::isfinite(t)) return failed("date is not finite");
    // Rounding down keeps the fraction non-negative before 2001 too: -0.25 becomes second -1 and
    // 750000 microseconds.
    double sec = std::floor(t);
    if (sec >= kInt32Min && sec <= kInt32Max) {
      int32_t usec = xml_ ? 0 : int32_t(std::lround((t - sec) * 1e6));
      // Rounding can reach a full second: 5.9999997 gives 1000000 microseconds, carried to second
      // 6 and 0.
      if (usec >= 1000000) sec += 1, usec -= 1000000;
      // Tested again because the carry may have pushed the seconds past the 32-bit limit, where
      // the cast would be undefined.
      if (sec <= kInt32Max) return Node(plist_new_date(int32_t(sec), usec));
    }
    // Beyond the API's 32-bit seconds: libplist's XML reader makes the node, to the second.
    auto text = formatXmlDate(t);
    if (!text) return failed("date outside the years 1 to 9999");
    Node n = nodeFromXmlElement("<date>" + *text + "</date>");
    if (!n) return failed("date not representable");
    return n;
  }

  bool xml_;
  std::string& error_;
};

}  // namespace

std::optional<Value> readXmlWithLibplist(std::span<const uint8_t> bytes, std::string& error) {
  // libplist takes a 32-bit length, so a larger size would be cut by the cast and only part of the
  // list read.
  if (bytes.size() > UINT32_MAX) {
    error = "XML property list: too large";
    return std::nullopt;
  }
  plist_t root = nullptr;
  plist_from_xml(reinterpret_cast<const char*>(bytes.data()), uint32_t(bytes.size()), &root);
  if (!root) {
    error = "XML property list: malformed";
    return std::nullopt;
  }
  // Keeps the tree alive until the conversion has returned, and frees it on failure as well.
  Node owner(root);
  return Reader(error).convert(root);
}

namespace {

// libplist writes the year of a date before 1000 without its leading zeros ("259-01-25T…"),
// which no reader of the four-digit form takes back: the years are padded to four digits.
void padDateYears(Bytes& xml) {
  static constexpr std::string_view kOpen = "<date>";
  Bytes out;
  out.reserve(xml.size());
  // The first byte of `xml` not yet copied to `out`; stretches between padded years are copied
  // whole.
  size_t from = 0;
  std::string_view text(reinterpret_cast<const char*>(xml.data()), xml.size());
  for (size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at)) {
    at += kOpen.size();
    size_t digits = 0;
    while (at + digits < text.size() && text[at + digits] >= '0' && text[at + digits] <= '9') ++digits;
    // Only one to three digits followed by a dash are padded; anything else stays as it is. `at`
    // is already past the tag, so the next search moves on.
    if (digits == 0 || digits >= 4 || at + digits >= text.size() || text[at + digits] != '-') continue;
    // With "<date>259-" at the start, six bytes are copied, then one zero, and `from` becomes 6,
    // so the year's own digits go out with the next stretch.
    out.insert(out.end(), xml.begin() + from, xml.begin() + at);
    out.insert(out.end(), 4 - digits, '0');
    from = at;
  }
  // Padding sets `from` to at least 6, so zero means nothing changed and the buffer is kept.
  if (from == 0) return;
  out.insert(out.end(), xml.begin() + from, xml.end());
  xml = std::move(out);
}

}  // namespace

std::optional<Bytes> writeWithLibplist(const Value& value, PlistFormat format, std::string& error) {
  Node root = Writer(format, error).convert(value, 0);
  // The Writer has already put the reason in `error`.
  if (!root) return std::nullopt;
  char* out = nullptr;
  uint32_t len = 0;
  if (format == PlistFormat::XML)
    plist_to_xml(root.get(), &out, &len);
  else
    plist_to_bin(root.get(), &out, &len);
  if (!out) {
    error = "property list: libplist could not write the value";
    return std::nullopt;
  }
  // Copied because the buffer belongs to libplist and is released just below by the call matching
  // its format.
  Bytes bytes(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + len);
  if (format == PlistFormat::XML) {
    plist_to_xml_free(out);
    padDateYears(bytes);
  } else {
    plist_to_bin_free(out);
  }
  return bytes;
}

}  // namespace ha::plist_detail
