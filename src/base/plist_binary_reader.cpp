// Reader of binary property lists ("bplist00"): a trailer at the end locates a table of
// object offsets; containers refer to their elements by index into that table.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/plist_internal.h"
#include "base/utf8.h"

namespace ha::plist_detail {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;
// Without an allowance, building the value may cost at most kBudgetPerInputByte per input
// byte plus kBudgetBase. Costs are the memory the values take: a value's place in its
// container, and the blocks it holds of the heap.
constexpr uint64_t kNodeCost = sizeof(Value);
constexpr uint64_t kBudgetPerInputByte = 64;
constexpr uint64_t kBudgetBase = uint64_t(16) << 20;

uint64_t readBigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

class BinaryReader {
 public:
  BinaryReader(std::span<const uint8_t> in, const PlistReadLimits& limits, std::string& error)
      : after_(in), size_(in.size()), limits_(limits), error_(error) {
    budget_ = uint64_t(size_) * kBudgetPerInputByte + kBudgetBase;
  }
  // The same over a list whose bytes are `before`, then the bytes of `data` (which stands
  // for the data object there), then `after`.
  BinaryReader(std::span<const uint8_t> before, const Value& data, std::span<const uint8_t> after,
               const PlistReadLimits& limits, std::string& error)
      : BinaryReader(after, limits, error) {
    before_ = before;
    gapStart_ = before.size();
    gapEnd_ = gapStart_ + data.dataSize();
    gapData_ = &data;
    size_ = gapEnd_ + after.size();
    budget_ = uint64_t(size_) * kBudgetPerInputByte + kBudgetBase;
  }

  std::optional<Value> read() {
    if (gapData_ && (gapStart_ < kHeaderSize || gapEnd_ > size_ - std::min(size_, kTrailerSize)))
      return failed("gap outside the object area");
    if (!readTrailer()) return std::nullopt;
    onPath_.assign(numObjects_, false);
    return readObject(topObject_, 0);
  }

 private:
  bool fail(const char* why) {
    if (error_.empty()) error_ = std::string("binary property list: ") + why;
    return false;
  }
  std::optional<Value> failed(const char* why) {
    fail(why);
    return std::nullopt;
  }

  bool readTrailer() {
    if (size_ < kHeaderSize + kTrailerSize + 1) return fail("too short");
    if (std::memcmp(at(0), "bplist00", kHeaderSize) != 0) return fail("unknown version");
    const uint8_t* t = at(size_ - kTrailerSize);
    offsetSize_ = t[6];
    refSize_ = t[7];
    numObjects_ = readBigEndian(t + 8, 8);
    topObject_ = readBigEndian(t + 16, 8);
    tableOffset_ = readBigEndian(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return fail("bad integer sizes in trailer");
    const uint64_t tableEnd = size_ - kTrailerSize;
    if (numObjects_ == 0 || topObject_ >= numObjects_) return fail("bad object count");
    if (tableOffset_ < kHeaderSize || tableOffset_ > tableEnd || numObjects_ > (tableEnd - tableOffset_) / offsetSize_)
      return fail("offset table out of bounds");
    if (inGap(tableOffset_, tableEnd - tableOffset_)) return fail("offset table in the gap");
    return true;
  }

  // Start of object `index`; 0 when it lies outside the object area.
  uint64_t offsetOf(uint64_t index) {
    uint64_t off = readBigEndian(at(tableOffset_ + index * offsetSize_), offsetSize_);
    return off >= kHeaderSize && off < tableOffset_ ? off : 0;
  }

  // Where byte `pos` of the list is. Every range read lies wholly before the gap or wholly
  // after it (have() and the checks of the header, trailer and offset table see to that);
  // an empty one inside the gap is given the end of the bytes before it.
  const uint8_t* at(uint64_t pos) const {
    if (pos < gapStart_) return before_.data() + pos;
    if (pos >= gapEnd_) return after_.data() + (pos - gapEnd_);
    return before_.data() + before_.size();
  }

  // Every byte read, but the trailer's and a data object's in the gap, is asked for here.
  bool have(uint64_t pos, uint64_t n) const {
    return pos <= tableOffset_ && n <= tableOffset_ - pos && !inGap(pos, n);
  }
  // Whether [pos, pos + n) touches the missing bytes (a zero-length range touches nothing).
  bool inGap(uint64_t pos, uint64_t n) const { return n != 0 && pos < gapEnd_ && gapStart_ < pos + n; }

  bool charge(uint64_t bytes) {
    if (auto* allowance = limits_.allowance) {
      return allowance->charge(bytes) || fail("value too large for the memory given to it (shared objects)");
    }
    if (bytes > budget_) return fail("value too large for its input (shared objects)");
    budget_ -= bytes;
    return true;
  }
  // The reader's own memory for a while (a container's references).
  void refund(uint64_t bytes) {
    if (auto* allowance = limits_.allowance) {
      allowance->refund(bytes);
    } else {
      budget_ += bytes;
    }
  }

  // The element count after a marker: its low nibble, or an integer object when 0xF.
  bool readCount(uint64_t& pos, uint8_t marker, uint64_t& count) {
    count = marker & 0x0F;
    if (count != 0x0F) return true;
    if (!have(pos, 1)) return fail("truncated count");
    uint8_t m = *at(pos++);
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return fail("bad count");
    size_t n = size_t(1) << (m & 0x0F);
    if (!have(pos, n)) return fail("truncated count");
    count = readBigEndian(at(pos), n);
    pos += n;
    return true;
  }

  std::optional<Value> readInteger(uint64_t pos, uint8_t marker) {
    size_t n = size_t(1) << (marker & 0x0F);
    if (n > 16 || !have(pos, n)) return failed("bad integer");
    const uint8_t* p = at(pos);
    if (n < 8) return Value::integer(int64_t(readBigEndian(p, n)), NumType::LongLong);
    if (n == 8) return Value::integer(int64_t(readBigEndian(p, 8)), NumType::LongLong);
    // 16 bytes, two's complement: only values in [-2^63, 2^64) fit a Value.
    uint64_t high = readBigEndian(p, 8), low = readBigEndian(p + 8, 8);
    if (high == 0) {
      if (low >> 63) return Value::uinteger(low, NumType::ULongLong);
      return Value::integer(int64_t(low), NumType::LongLong);
    }
    if (high == ~uint64_t(0) && (low >> 63)) return Value::integer(int64_t(low), NumType::LongLong);
    return failed("integer out of range");
  }

  std::optional<Value> readString(uint64_t pos, uint8_t marker) {
    uint64_t count;
    if (!readCount(pos, marker, count)) return std::nullopt;
    bool utf16 = (marker & 0xF0) == 0x60;
    if (utf16 && count > UINT64_MAX / 2) return failed("truncated string");
    uint64_t bytes = utf16 ? count * 2 : count;
    if (!have(pos, bytes)) return failed("truncated string");
    // A UTF-16 unit becomes up to three bytes of UTF-8.
    if (!charge(kNodeCost + built_cost::string(utf16 ? count * 3 : count))) return std::nullopt;
    const uint8_t* p = at(pos);
    std::string s;
    if (!utf16) {
      for (uint64_t i = 0; i < count; ++i)
        if (p[i] >= 0x80) return failed("non-ASCII byte in an ASCII string");
      s.assign(reinterpret_cast<const char*>(p), count);
      return Value(std::move(s));
    }
    s.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t u = uint32_t(p[2 * i] << 8 | p[2 * i + 1]);
      if (u >= 0xD800 && u < 0xDC00 && i + 1 < count) {
        uint32_t lo = uint32_t(p[2 * i + 2] << 8 | p[2 * i + 3]);
        if (lo >= 0xDC00 && lo < 0xE000) {
          appendUtf8(s, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          ++i;
          continue;
        }
      }
      if (u >= 0xD800 && u < 0xE000) return failed("unpaired surrogate in a string");
      appendUtf8(s, u);
    }
    return Value(std::move(s));
  }

  // Element references of a container: `n` indexes of refSize_ bytes at pos.
  bool readRefs(uint64_t pos, uint64_t n, std::vector<uint64_t>& refs) {
    if (n > tableOffset_ / refSize_ || !have(pos, n * refSize_)) return fail("truncated container");
    refs.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      refs[i] = readBigEndian(at(pos) + i * refSize_, refSize_);
      if (refs[i] >= numObjects_) return fail("object reference out of range");
    }
    return true;
  }

  std::optional<Value> readContainer(uint64_t index, uint64_t pos, uint8_t marker, unsigned depth) {
    if (depth >= limits_.maxDepth) return failed("nesting too deep");
    if (onPath_[index]) return failed("container contains itself");
    uint64_t count;
    if (!readCount(pos, marker, count)) return std::nullopt;
    bool isDict = (marker & 0xF0) == 0xD0;
    std::vector<uint64_t> refs;
    if (count > UINT64_MAX / 2) return failed("truncated container");
    const uint64_t refCount = isDict ? count * 2 : count;
    // The container's own blocks, charged before they are made; each element then charges its
    // place. The references are the reader's for as long as the container is read.
    const uint64_t refsCost = built_cost::heapBlock(refCount * sizeof(uint64_t));
    const uint64_t ownCost = kNodeCost + (isDict ? built_cost::dictionary(count) : built_cost::array(count));
    if (refCount > tableOffset_ / refSize_) return failed("truncated container");
    if (!charge(refsCost)) return std::nullopt;
    if (!readRefs(pos, refCount, refs) || !charge(ownCost)) return std::nullopt;
    struct Refund {
      BinaryReader& r;
      uint64_t bytes;
      ~Refund() { r.refund(bytes); }
    } refund{*this, refsCost};
    onPath_[index] = true;
    std::optional<Value> result;
    if (isDict) {
      Value::Dictionary d;
      for (uint64_t i = 0; i < count; ++i) {
        auto key = readObject(refs[i], depth + 1);
        if (!key) return std::nullopt;
        if (!key->isString()) return failed("dictionary key is not a string");
        auto val = readObject(refs[count + i], depth + 1);
        if (!val) return std::nullopt;
        d.insert_or_assign(key->stringValue(), std::move(*val));
      }
      result = Value(std::move(d));
    } else {
      Value::Array a;
      a.reserve(count);
      for (uint64_t r : refs) {
        auto v = readObject(r, depth + 1);
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
      }
      result = Value(std::move(a));
    }
    onPath_[index] = false;
    return result;
  }

  std::optional<Value> readObject(uint64_t index, unsigned depth) {
    uint64_t pos = offsetOf(index);
    if (pos == 0 || !have(pos, 1)) return failed("object offset out of bounds");
    uint8_t marker = *at(pos++);
    uint8_t low = marker & 0x0F;
    switch (marker >> 4) {
      case 0x0:
        if (!charge(kNodeCost)) return std::nullopt;
        if (marker == 0x08 || marker == 0x09) return Value::boolean(marker == 0x09);
        if (marker == 0x00) return Value();
        return failed("unknown object type");
      case 0x1:
        if (!charge(kNodeCost)) return std::nullopt;
        return readInteger(pos, marker);
      case 0x2:
      case 0x3: {
        bool isDate = (marker >> 4) == 0x3;
        if ((low != 2 && low != 3) || (isDate && low != 3) || !have(pos, size_t(1) << low))
          return failed("bad real or date");
        if (!charge(kNodeCost)) return std::nullopt;
        uint64_t bits = readBigEndian(at(pos), size_t(1) << low);
        double d;
        if (low == 2) {
          float f;
          uint32_t b32 = uint32_t(bits);
          std::memcpy(&f, &b32, 4);
          d = f;
        } else {
          std::memcpy(&d, &bits, 8);
        }
        return isDate ? Value::date(d) : Value::real(d);
      }
      case 0x4: {
        uint64_t count;
        if (!readCount(pos, marker, count)) return std::nullopt;
        if (gapData_ && pos == gapStart_ && count == gapEnd_ - gapStart_) {
          if (!charge(kNodeCost)) return std::nullopt;
          return *gapData_;  // shared, not copied
        }
        if (!have(pos, count)) return failed("truncated data");
        if (!charge(kNodeCost + built_cost::data(count))) return std::nullopt;
        return Value::data(at(pos), count);
      }
      case 0x5:
      case 0x6:
        return readString(pos, marker);
      case 0x8:
        if (!have(pos, low + 1u)) return failed("truncated UID");
        if (!charge(kNodeCost)) return std::nullopt;
        if (low >= 8) return failed("UID out of range");
        return Value::uid(readBigEndian(at(pos), low + 1u));
      case 0xA:
      case 0xD:
        return readContainer(index, pos, marker, depth);
      default:
        return failed("unknown object type");
    }
  }

  // The list's bytes before the gap and after it (all of them when there is none).
  std::span<const uint8_t> before_, after_;
  uint64_t size_ = 0;  // of the whole list, the gap included
  const PlistReadLimits& limits_;
  std::string& error_;
  uint64_t budget_ = 0;
  unsigned offsetSize_ = 0, refSize_ = 0;
  uint64_t numObjects_ = 0, topObject_ = 0, tableOffset_ = 0;
  std::vector<bool> onPath_;
  uint64_t gapStart_ = 0, gapEnd_ = 0;  // no gap: an empty range
  const Value* gapData_ = nullptr;
};

}  // namespace

std::optional<Value> readBinary(std::span<const uint8_t> bytes, const PlistReadLimits& limits, std::string& error) {
  return BinaryReader(bytes, limits, error).read();
}

std::optional<Value> readBinaryAroundData(std::span<const uint8_t> before, const Value& data,
                                          std::span<const uint8_t> after, const PlistReadLimits& limits,
                                          std::string& error) {
  if (!data.isData()) {
    error = "binary property list: the bytes apart are not data";
    return std::nullopt;
  }
  return BinaryReader(before, data, after, limits, error).read();
}

}  // namespace ha::plist_detail
