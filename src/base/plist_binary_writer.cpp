// The binary form written directly from the value: libplist's writer first copies the whole
// graph into its own nodes and then hashes every object, which cost more than making the
// largest replies (tens of thousands of dictionaries) in the first place. Values are read
// back as libplist writes them: integers in the fewest bytes (eight for negative ones,
// sixteen for unsigned ones beyond the signed range), dates to the microsecond within 32-bit
// seconds and to the second beyond, strings as ASCII or UTF-16. Equal strings and the two
// booleans are written once.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/large_buffers.h"
#include "base/plist_internal.h"
#include "base/utf8.h"

namespace ha::plist_detail {
namespace {

int byteWidthOf(uint64_t n) { return n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFFu ? 4 : 8; }

// Bytes written into storage reserved beforehand for the most the list can take: appended,
// not written over zeros (clearing a reply of tens of megabytes first cost a tenth of making it).
class BinaryOut {
 public:
  explicit BinaryOut(size_t most) {
    reserveLarge(bytes_, most);
    prepareLargeMemory(bytes_.data(), most);
  }
  void byte(uint8_t b) { bytes_.push_back(b); }
  void bigEndian(uint64_t value, int width) {
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) bytes_.push_back(uint8_t(value >> shift));
  }
  void raw(const void* p, size_t n) {
    const auto* from = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), from, from + n);
  }
  size_t size() const { return bytes_.size(); }
  Bytes take() { return std::move(bytes_); }

  // A marker with its count: in the low nibble below 15, else an integer object after it.
  void marker(uint8_t kind, uint64_t count) {
    if (count < 15) {
      byte(uint8_t(kind | count));
      return;
    }
    byte(uint8_t(kind | 0x0F));
    const int width = byteWidthOf(count);
    byte(uint8_t(0x10 | std::countr_zero(unsigned(width))));
    bigEndian(count, width);
  }

 private:
  Bytes bytes_;
};

class BinaryWriter {
 public:
  explicit BinaryWriter(std::string& error) : error_(error) {}

  std::optional<Bytes> write(const Value& root) {
    // First the objects are numbered (the root 0) and the references of each container
    // collected, since the reference width depends on how many objects there are.
    Size most;
    measure(root, most, 0);
    objects_.reserve(most.objects);
    refs_.reserve(most.refs);
    if (!number(root, 0)) return std::nullopt;
    refWidth_ = byteWidthOf(objects_.size() - 1);
    if (refWidth_ == 8) return failed("too many objects");
    BinaryOut out(8 + most.bytes + most.refs * size_t(refWidth_) + objects_.size() * 8 + 32);
    out.raw("bplist00", 8);
    // Each object's offset, kept where its entry was (it is not needed after this).
    for (Object& o : objects_) {
      const uint64_t offset = out.size();
      if (!emit(out, o)) return std::nullopt;
      o.offset = offset;
    }
    const uint64_t table = out.size();
    const int offsetWidth = byteWidthOf(table);
    for (const Object& o : objects_) out.bigEndian(o.offset, offsetWidth);
    for (int i = 0; i < 6; ++i) out.byte(0);
    out.byte(uint8_t(offsetWidth));
    out.byte(uint8_t(refWidth_));
    out.bigEndian(objects_.size(), 8);
    out.bigEndian(0, 8);
    out.bigEndian(table, 8);
    return out.take();
  }

 private:
  enum class Kind : uint8_t { Scalar, Key, Array, Dictionary };
  struct Object {
    Kind kind;
    const Value* value;       // Scalar, Array, Dictionary
    const std::string* text;  // Key
    size_t firstRef = 0, refCount = 0;
    uint64_t offset = 0;  // where it was written
  };

  // At most how many objects and references the value makes, and how many bytes its
  // objects take at most (before sharing), so that nothing is grown while it is written.
  struct Size {
    size_t objects = 0, refs = 0, bytes = 0;
  };
  static void measure(const Value& v, Size& size, unsigned depth) {
    ++size.objects;
    size.bytes += 17;  // a marker, a count or a scalar's bytes
    switch (v.type()) {
      case ValueType::String:
        size.bytes += 2 * v.stringValue().size();
        break;
      case ValueType::Data:
        size.bytes += v.dataValue().size();
        break;
      case ValueType::Array:
        if (depth >= kMaxWriteDepth) return;
        size.refs += v.arrayValue().size();
        for (const Value& e : v.arrayValue()) measure(e, size, depth + 1);
        break;
      case ValueType::Dictionary:
        if (depth >= kMaxWriteDepth) return;
        size.refs += 2 * v.dictionaryValue().size();
        for (const auto& [key, e] : v.dictionaryValue()) {
          ++size.objects;
          size.bytes += 17 + 2 * key.size();
          measure(e, size, depth + 1);
        }
        break;
      default:
        break;
    }
  }

  std::optional<uint64_t> number(const Value& v, unsigned depth) {
    switch (v.type()) {
      case ValueType::Boolean: {
        auto& slot = v.boolValue() ? trueRef_ : falseRef_;
        if (!slot) slot = add({Kind::Scalar, &v, nullptr});
        return slot;
      }
      case ValueType::String:
        if (!checkText(v.stringValue(), "string")) return std::nullopt;
        return text(v.stringValue(), &v);
      case ValueType::Data:
        return add({Kind::Scalar, &v, nullptr});
      case ValueType::Integer:
      case ValueType::Real:
      case ValueType::UID:
        return add({Kind::Scalar, &v, nullptr});
      case ValueType::Date:
        if (!dateSeconds(v.dateValue())) return std::nullopt;
        return add({Kind::Scalar, &v, nullptr});
      case ValueType::Array: {
        if (depth >= kMaxWriteDepth) return failed("nesting too deep");
        const uint64_t self = add({Kind::Array, &v, nullptr});
        const size_t first = holdRefs(self, v.arrayValue().size());
        size_t i = 0;
        for (const Value& e : v.arrayValue()) {
          auto ref = number(e, depth + 1);
          if (!ref) return std::nullopt;
          refs_[first + i++] = *ref;
        }
        return self;
      }
      case ValueType::Dictionary: {
        if (depth >= kMaxWriteDepth) return failed("nesting too deep");
        const uint64_t self = add({Kind::Dictionary, &v, nullptr});
        const auto& d = v.dictionaryValue();
        const size_t first = holdRefs(self, 2 * d.size());
        size_t i = 0;
        for (const auto& [key, e] : d) {
          if (!checkText(key, "key")) return std::nullopt;
          refs_[first + i] = text(key, nullptr);
          auto ref = number(e, depth + 1);
          if (!ref) return std::nullopt;
          refs_[first + d.size() + i++] = *ref;
        }
        return self;
      }
      case ValueType::Null:
      case ValueType::URL:
      case ValueType::Object:
        return failed(notAPropertyListType(v.type()));
    }
    return failed("unknown value");
  }

  uint64_t add(Object o) {
    objects_.push_back(o);
    return objects_.size() - 1;
  }

  uint64_t text(const std::string& s, const Value* v) {
    auto [it, fresh] = strings_.try_emplace(std::string_view(s), 0);
    if (fresh) it->second = add({v ? Kind::Scalar : Kind::Key, v, v ? nullptr : &s});
    return it->second;
  }

  // The container's references take the next `count` places, filled as its elements are
  // numbered.
  size_t holdRefs(uint64_t self, size_t count) {
    objects_[self].firstRef = refs_.size();
    objects_[self].refCount = count;
    refs_.resize(refs_.size() + count);
    return objects_[self].firstRef;
  }

  bool emit(BinaryOut& out, const Object& o) {
    switch (o.kind) {
      case Kind::Key:
        appendText(out, *o.text);
        return true;
      case Kind::Array:
        out.marker(0xA0, o.refCount);
        appendRefs(out, o);
        return true;
      case Kind::Dictionary:
        out.marker(0xD0, o.refCount / 2);
        appendRefs(out, o);
        return true;
      case Kind::Scalar:
        break;
    }
    const Value& v = *o.value;
    switch (v.type()) {
      case ValueType::Boolean:
        out.byte(v.boolValue() ? 0x09 : 0x08);
        return true;
      case ValueType::Integer: {
        const uint64_t bits = v.rawIntegerBits();
        if (v.isUnsigned() && bits > uint64_t(INT64_MAX)) {
          out.byte(0x14);
          out.bigEndian(0, 8);
          out.bigEndian(bits, 8);
          return true;
        }
        const bool negative = !v.isUnsigned() && int64_t(bits) < 0;
        const int width = negative ? 8 : byteWidthOf(bits);
        out.byte(uint8_t(0x10 | std::countr_zero(unsigned(width))));
        out.bigEndian(bits, width);
        return true;
      }
      case ValueType::Real:
        out.byte(0x23);
        out.bigEndian(std::bit_cast<uint64_t>(v.doubleValue()), 8);
        return true;
      case ValueType::Date:
        out.byte(0x33);
        out.bigEndian(std::bit_cast<uint64_t>(*dateSeconds(v.dateValue())), 8);
        return true;
      case ValueType::Data: {
        const Bytes& b = v.dataValue();
        out.marker(0x40, b.size());
        out.raw(b.data(), b.size());
        return true;
      }
      case ValueType::String:
        appendText(out, v.stringValue());
        return true;
      case ValueType::UID: {
        const uint64_t u = v.uidValue();
        const int width = byteWidthOf(u);
        out.byte(uint8_t(0x80 | (width - 1)));
        out.bigEndian(u, width);
        return true;
      }
      default:
        return false;
    }
  }

  void appendRefs(BinaryOut& out, const Object& o) {
    for (size_t i = 0; i < o.refCount; ++i) out.bigEndian(refs_[o.firstRef + i], refWidth_);
  }

  // ASCII as it is, anything else as UTF-16 (big-endian).
  static void appendText(BinaryOut& out, const std::string& s) {
    bool ascii = true;
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    if (ascii) {
      out.marker(0x50, s.size());
      out.raw(s.data(), s.size());
      return;
    }
    std::vector<uint16_t> units;
    units.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      const unsigned char c = s[i];
      const int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      uint32_t cp = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
      for (int k = 1; k < length; ++k) cp = cp << 6 | (uint8_t(s[i + k]) & 0x3F);
      i += length;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        units.push_back(uint16_t(0xD800 | (cp >> 10)));
        units.push_back(uint16_t(0xDC00 | (cp & 0x3FF)));
      } else {
        units.push_back(uint16_t(cp));
      }
    }
    out.marker(0x60, units.size());
    for (uint16_t u : units) out.bigEndian(u, 2);
  }

  // The seconds libplist writes for the date: to the microsecond within 32-bit seconds,
  // to the second (as its XML form) beyond; nothing for what it cannot write.
  std::optional<double> dateSeconds(double t) {
    if (!std::isfinite(t)) return failedDate("date is not finite");
    double seconds = std::floor(t);
    if (seconds >= double(INT32_MIN) && seconds <= double(INT32_MAX)) {
      int32_t micro = int32_t(std::lround((t - seconds) * 1e6));
      if (micro >= 1000000) seconds += 1, micro -= 1000000;
      if (seconds <= double(INT32_MAX)) return double(int32_t(seconds)) + double(micro) / 1000000;
    }
    auto text = formatXmlDate(t);
    if (!text) return failedDate("date outside the years 1 to 9999");
    auto back = parseXmlDate(*text);
    if (!back) return failedDate("date not representable");
    return back;
  }

  bool checkText(const std::string& s, const char* what) {
    const char* problem = nullptr;
    if (!isValidUtf8(s))
      problem = " is not UTF-8";
    else if (s.find('\0') != std::string::npos)
      problem = " contains NUL";
    if (problem) failed(what + std::string(problem));
    return !problem;
  }

  std::nullopt_t failed(const std::string& why) {
    error_ = "property list: " + why;
    return std::nullopt;
  }
  std::optional<double> failedDate(const char* why) {
    failed(why);
    return std::nullopt;
  }

  std::string& error_;
  std::vector<Object> objects_;
  std::vector<uint64_t> refs_;
  std::unordered_map<std::string_view, uint64_t> strings_;
  std::optional<uint64_t> trueRef_, falseRef_;
  int refWidth_ = 1;
};

}  // namespace

std::optional<Bytes> writeBinary(const Value& value, std::string& error) { return BinaryWriter(error).write(value); }

}  // namespace ha::plist_detail
