// The binary form written directly from the value: libplist's writer first copies the whole
// graph into its own nodes and then hashes every object, which cost more than making the
// largest replies (tens of thousands of dictionaries) in the first place. Values are read
// back as libplist writes them: integers in the fewest bytes (eight for negative ones,
// sixteen for unsigned ones beyond the signed range), dates to the microsecond within 32-bit
// seconds and to the second beyond, strings as ASCII or UTF-16. Equal strings and the two
// booleans are written once. An array of rows (dictionary_rows.h) is written from its rows,
// as the same objects in the same order as the array of its dictionaries.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/dictionary_rows.h"
#include "base/kept_memory.h"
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
    // A recycled buffer's pages are in place already: fresh ones are cleared by the system.
    if (auto room = takeKeptRoom(most)) {
      bytes_ = std::move(*room);
      return;
    }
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

// Each distinct text once, with its object number: an open addressing table of views into
// the value (which outlives the writer), in front of it the texts met last by their length
// and ends, so that the few keys every dictionary of a large reply repeats are found
// without hashing them again.
class TextIndex {
 public:
  static constexpr uint64_t kNone = UINT64_MAX;
  void reserve(size_t texts) { grow(std::bit_ceil(2 * texts + 16)); }
  // The text's number; `make()` numbers a text met for the first time.
  template <class Make>
  uint64_t find(std::string_view text, Make make) {
    Known& recent = recent_[(text.size() * 31 + (text.empty() ? 0 : uint8_t(text.front()) + uint8_t(text.back()))) %
                            recent_.size()];
    if (recent.ref != kNone && recent.text == text) return recent.ref;
    if (2 * (used_ + 1) > slots_.size()) grow(2 * slots_.size());
    const size_t hash = std::hash<std::string_view>()(text);
    size_t at = placeOf(text, hash);
    if (slots_[at].ref == kNone) {
      slots_[at] = {text, make(), hash};
      ++used_;
    }
    recent = slots_[at];
    return slots_[at].ref;
  }

 private:
  struct Known {
    std::string_view text;
    uint64_t ref = kNone;
    size_t hash = 0;
  };
  size_t placeOf(std::string_view text, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    while (slots_[at].ref != kNone && (slots_[at].hash != hash || slots_[at].text != text)) at = (at + 1) & mask;
    return at;
  }
  void grow(size_t places) {
    places = std::max<size_t>(places, 64);
    if (places <= slots_.size()) return;
    Slots old = std::exchange(slots_, Slots(places));
    for (const Known& k : old)
      if (k.ref != kNone) slots_[placeOf(k.text, k.hash)] = k;
  }
  // The tables of a large reply are as large as its entries: kept memory, in place from the
  // reply before.
  using Slots = std::vector<Known, KeptAllocator<Known>>;
  Slots slots_;
  size_t used_ = 0;
  std::array<Known, 32> recent_{};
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
    strings_.reserve(most.strings);
    if (!number(root, 0)) return std::nullopt;
    refWidth_ = byteWidthOf(objects_.size() - 1);
    if (refWidth_ == 8) return failed("too many objects");
    const size_t body = 8 + most.bytes + most.refs * size_t(refWidth_);
    BinaryOut out(body + objects_.size() * size_t(byteWidthOf(body)) + 32);
    out.raw("bplist00", 8);
    // Each object's offset, kept in its entry's place (which is not needed after this).
    for (Object& o : objects_) {
      const uint64_t offset = out.size();
      if (!emit(out, o)) return std::nullopt;
      o.place = offset;
    }
    const uint64_t table = out.size();
    const int offsetWidth = byteWidthOf(table);
    for (const Object& o : objects_) out.bigEndian(o.place, offsetWidth);
    for (int i = 0; i < 6; ++i) out.byte(0);
    out.byte(uint8_t(offsetWidth));
    out.byte(uint8_t(refWidth_));
    out.bigEndian(objects_.size(), 8);
    out.bigEndian(0, 8);
    out.bigEndian(table, 8);
    return out.take();
  }

 private:
  // A row's texts and data are objects that view the rows' bytes (RowText, RowData) and
  // its booleans objects of their own (RowTrue, RowFalse).
  enum class Kind : uint8_t { Scalar, Key, Array, Dictionary, RowText, RowData, RowTrue, RowFalse };
  using Field = DictionaryRows::Field;
  // Kept small: a large reply numbers some eleven objects a dictionary, a table of tens of
  // megabytes.
  struct Object {
    const void* item;    // the Value (Scalar, Array, Dictionary), the key's text (Key) or the bytes viewed
    uint64_t place = 0;  // a container's first reference, the count of bytes viewed; once written, its offset
    uint32_t refCount = 0;
    Kind kind;
    const Value& value() const { return *static_cast<const Value*>(item); }
    const std::string& text() const { return *static_cast<const std::string*>(item); }
    std::string_view viewedText() const { return {static_cast<const char*>(item), size_t(place)}; }
    std::span<const uint8_t> viewedData() const { return {static_cast<const uint8_t*>(item), size_t(place)}; }
  };
  static_assert(sizeof(Object) == 24);

  // At most how many objects and references the value makes, and how many bytes its
  // objects take at most (before sharing), so that nothing is grown while it is written.
  // The bound is kept close: a reply's buffer is recycled only up to a size.
  struct Size {
    size_t objects = 0, refs = 0, bytes = 0, strings = 0;
  };
  // A marker with its count: one byte, and an integer object after it from 15 on.
  static size_t markerBytes(size_t count) { return count < 15 ? 1 : 2 + size_t(byteWidthOf(count)); }
  // A text object: ASCII a byte a character, anything else at most two a byte (UTF-16).
  static size_t textBytes(std::string_view s) { return markerBytes(s.size()) + 2 * s.size(); }
  void measure(const Value& v, Size& size, unsigned depth) {
    ++size.objects;
    if (const DictionaryRows* rows = v.arrayRows()) return measureRows(*rows, size, depth);
    switch (v.type()) {
      case ValueType::String:
        size.bytes += textBytes(v.stringValue());
        ++size.strings;
        break;
      case ValueType::Data: {
        const size_t n = v.dataSize();  // data made on demand is made once, when written
        size.bytes += markerBytes(n) + n;
        break;
      }
      case ValueType::Array:
        size.bytes += markerBytes(v.arrayValue().size());
        if (depth >= kMaxWriteDepth) return;
        size.refs += v.arrayValue().size();
        for (const Value& e : v.arrayValue()) measure(e, size, depth + 1);
        break;
      case ValueType::Dictionary:
        size.bytes += markerBytes(v.dictionaryValue().size());
        if (depth >= kMaxWriteDepth) return;
        size.refs += 2 * v.dictionaryValue().size();
        for (const auto& [key, e] : v.dictionaryValue()) {
          ++size.objects;
          size.bytes += textBytes(key);
          measure(e, size, depth + 1);
        }
        break;
      default:
        size.bytes += 17;  // a scalar: its marker and at most 16 bytes
        break;
    }
  }

  // The rows' dictionaries as measure() measures the dictionaries of an array.
  void measureRows(const DictionaryRows& rows, Size& size, unsigned depth) {
    const size_t count = rows.count();
    size.bytes += markerBytes(count);
    if (depth >= kMaxWriteDepth) return;
    size.refs += count;
    std::vector<Field> fields;  // one row's at a time
    for (size_t i = 0; i < count; ++i) {
      fields.clear();
      rows.fields(i, fields);
      const size_t n = fields.size();
      ++size.objects;
      size.bytes += markerBytes(n);
      if (depth + 1 >= kMaxWriteDepth) continue;
      size.refs += 2 * n;
      for (const Field& f : fields) {
        ++size.objects;
        size.bytes += textBytes(f.key);
        switch (f.kind) {
          case Field::Kind::Data:
            ++size.objects;
            size.bytes += markerBytes(f.data.size()) + f.data.size();
            break;
          case Field::Kind::Text:
            ++size.objects;
            size.bytes += textBytes(f.text);
            ++size.strings;
            break;
          case Field::Kind::Boolean:
            ++size.objects;
            size.bytes += 17;
            break;
          case Field::Kind::Other:
            if (f.value) measure(*f.value, size, depth + 2);
            break;
        }
      }
    }
  }

  std::optional<uint64_t> number(const Value& v, unsigned depth) {
    if (v.arrayRows()) return numberRows(v, depth);
    switch (v.type()) {
      case ValueType::Boolean: {
        auto& slot = v.boolValue() ? trueRef_ : falseRef_;
        if (!slot) slot = add(Kind::Scalar, &v);
        return slot;
      }
      case ValueType::String:
        if (!checkText(v.stringValue(), "string")) return std::nullopt;
        return text(v.stringValue(), &v);
      case ValueType::Data:
        return add(Kind::Scalar, &v);
      case ValueType::Integer:
      case ValueType::Real:
      case ValueType::UID:
        return add(Kind::Scalar, &v);
      case ValueType::Date:
        if (!dateSeconds(v.dateValue())) return std::nullopt;
        return add(Kind::Scalar, &v);
      case ValueType::Array: {
        if (depth >= kMaxWriteDepth) return failed("nesting too deep");
        const uint64_t self = add(Kind::Array, &v);
        const size_t first = holdRefs(self, v.arrayValue().size());
        size_t i = 0;
        for (const Value& e : v.arrayValue()) {
          auto ref = number(e, depth + 1);
          if (!ref) return std::nullopt;
          refs_[first + i++] = uint32_t(*ref);
        }
        return self;
      }
      case ValueType::Dictionary: {
        if (depth >= kMaxWriteDepth) return failed("nesting too deep");
        const uint64_t self = add(Kind::Dictionary, &v);
        const auto& d = v.dictionaryValue();
        const size_t first = holdRefs(self, 2 * d.size());
        size_t i = 0;
        for (const auto& [key, e] : d) {
          if (!checkText(key, "key")) return std::nullopt;
          refs_[first + i] = uint32_t(text(key, nullptr));
          auto ref = number(e, depth + 1);
          if (!ref) return std::nullopt;
          refs_[first + d.size() + i++] = uint32_t(*ref);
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

  // An array of rows numbered as the array of its dictionaries is: the same objects in the
  // same order, so the same bytes.
  std::optional<uint64_t> numberRows(const Value& v, unsigned depth) {
    if (depth >= kMaxWriteDepth) return failed("nesting too deep");
    const uint64_t self = add(Kind::Array, &v);
    const DictionaryRows& rows = *v.arrayRows();
    const size_t count = rows.count();
    const size_t first = holdRefs(self, count);
    std::vector<Field> fields;  // one row's at a time
    for (size_t i = 0; i < count; ++i) {
      if (depth + 1 >= kMaxWriteDepth) return failed("nesting too deep");
      fields.clear();
      rows.fields(i, fields);
      const size_t n = fields.size();
      const uint64_t row = add(Kind::Dictionary, nullptr);
      const size_t refs = holdRefs(row, 2 * n);
      for (size_t k = 0; k < n; ++k) {
        const Field& f = fields[k];
        if (!checkText(f.key, "key")) return std::nullopt;
        refs_[refs + k] =
            uint32_t(strings_.find(f.key, [&] { return addView(Kind::RowText, f.key.data(), f.key.size()); }));
        auto ref = numberField(f, depth + 2);
        if (!ref) return std::nullopt;
        refs_[refs + n + k] = uint32_t(*ref);
      }
      refs_[first + i] = uint32_t(row);
    }
    return self;
  }

  std::optional<uint64_t> numberField(const Field& f, unsigned depth) {
    switch (f.kind) {
      case Field::Kind::Data:
        return addView(Kind::RowData, f.data.data(), f.data.size());
      case Field::Kind::Text:
        if (!checkText(f.text, "string")) return std::nullopt;
        return strings_.find(f.text, [&] { return addView(Kind::RowText, f.text.data(), f.text.size()); });
      case Field::Kind::Boolean: {
        auto& slot = f.flag ? trueRef_ : falseRef_;
        if (!slot) slot = add(f.flag ? Kind::RowTrue : Kind::RowFalse, nullptr);
        return slot;
      }
      case Field::Kind::Other:
        break;
    }
    if (!f.value) return failed(notAPropertyListType(ValueType::Null));
    return number(*f.value, depth);
  }

  uint64_t add(Kind kind, const void* item) {
    objects_.push_back(Object{item, 0, 0, kind});
    return objects_.size() - 1;
  }
  // An object of a row's bytes, which outlive the writer.
  uint64_t addView(Kind kind, const void* bytes, size_t size) {
    objects_.push_back(Object{bytes, size, 0, kind});
    return objects_.size() - 1;
  }

  uint64_t text(const std::string& s, const Value* v) {
    return strings_.find(s, [&] { return v ? add(Kind::Scalar, v) : add(Kind::Key, &s); });
  }

  // The container's references take the next `count` places, filled as its elements are
  // numbered.
  size_t holdRefs(uint64_t self, size_t count) {
    objects_[self].place = refs_.size();
    objects_[self].refCount = uint32_t(count);
    refs_.resize(refs_.size() + count);
    return objects_[self].place;
  }

  bool emit(BinaryOut& out, const Object& o) {
    switch (o.kind) {
      case Kind::Key:
        appendText(out, o.text());
        return true;
      case Kind::Array:
        out.marker(0xA0, o.refCount);
        appendRefs(out, o);
        return true;
      case Kind::Dictionary:
        out.marker(0xD0, o.refCount / 2);
        appendRefs(out, o);
        return true;
      case Kind::RowText:
        appendText(out, o.viewedText());
        return true;
      case Kind::RowData:
        out.marker(0x40, o.viewedData().size());
        out.raw(o.viewedData().data(), o.viewedData().size());
        return true;
      case Kind::RowTrue:
      case Kind::RowFalse:
        out.byte(o.kind == Kind::RowTrue ? 0x09 : 0x08);
        return true;
      case Kind::Scalar:
        break;
    }
    const Value& v = o.value();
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
    for (size_t i = 0; i < o.refCount; ++i) out.bigEndian(refs_[o.place + i], refWidth_);
  }

  // ASCII as it is, anything else as UTF-16 (big-endian).
  static void appendText(BinaryOut& out, std::string_view s) {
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

  bool checkText(std::string_view s, const char* what) {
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
  std::vector<Object, KeptAllocator<Object>> objects_;
  std::vector<uint32_t, KeptAllocator<uint32_t>> refs_;  // object numbers: a list of 2^32 objects or more is refused
  TextIndex strings_;
  std::optional<uint64_t> trueRef_, falseRef_;
  int refWidth_ = 1;
};

}  // namespace

std::optional<Bytes> writeBinary(const Value& value, std::string& error) { return BinaryWriter(error).write(value); }

}  // namespace ha::plist_detail
