// A binary property list holding one scalar, written without libplist: the keep-alive's date
// and the small numbers most commands answer with are the commonest replies, and libplist's
// writer (object tables and hashing for one object) cost more than the rest of such a
// request together. The bytes are the ones libplist writes for the same value.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/plist_internal.h"

namespace ha::plist_detail {

std::optional<Bytes> writeLoneScalarBinary(const Value& value) {
  Bytes out;
  out.reserve(8 + 9 + 1 + 32);  // header, the largest scalar, its offset, the trailer
  out.insert(out.end(), {'b', 'p', 'l', 'i', 's', 't', '0', '0'});
  switch (value.type()) {
    case ValueType::Boolean:
      out.push_back(value.boolValue() ? 0x09 : 0x08);
      break;
    case ValueType::Date: {
      // libplist keeps whole seconds (32 bits) and microseconds; others are its to refuse.
      const double t = value.dateValue();
      if (!std::isfinite(t)) return std::nullopt;
      double seconds = std::floor(t);
      if (seconds < double(INT32_MIN) || seconds > double(INT32_MAX)) return std::nullopt;
      int32_t micro = int32_t(std::lround((t - seconds) * 1e6));
      if (micro >= 1000000) seconds += 1, micro -= 1000000;
      if (seconds > double(INT32_MAX)) return std::nullopt;
      out.push_back(0x33);
      appendBigEndian(out, std::bit_cast<uint64_t>(double(int32_t(seconds)) + double(micro) / 1000000), 8);
      break;
    }
    case ValueType::Integer: {
      const uint64_t bits = value.rawIntegerBits();
      // Negative numbers take eight bytes; unsigned ones beyond the signed range take
      // sixteen in libplist's form, which is left to libplist.
      if (value.isUnsigned() && bits > uint64_t(INT64_MAX)) return std::nullopt;
      const bool negative = !value.isUnsigned() && int64_t(bits) < 0;
      const int width = negative || bits > 0xFFFFFFFFu ? 8 : bits > 0xFFFF ? 4 : bits > 0xFF ? 2 : 1;
      out.push_back(uint8_t(0x10 | std::countr_zero(unsigned(width))));
      appendBigEndian(out, bits, width);
      break;
    }
    default:
      return std::nullopt;
  }
  const size_t offsetTable = out.size();
  out.push_back(8);  // the one object's offset
  // Trailer: six unused bytes, offset size 1, reference size 1, one object, top object 0,
  // the offset table's offset.
  out.insert(out.end(), 6, 0);
  out.push_back(1);
  out.push_back(1);
  appendBigEndian(out, 1, 8);
  appendBigEndian(out, 0, 8);
  appendBigEndian(out, offsetTable, 8);
  return out;
}

}  // namespace ha::plist_detail
