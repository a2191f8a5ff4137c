#pragma once
// The pieces behind plist.h. Binary lists are read by our own reader: libplist 2.2's reader
// loses the sign of 16-byte integers, truncates wider ones, and hangs or exhausts memory on
// deep or heavily shared object graphs. XML lists go through libplist after a scan that
// rejects what its reader mishandles. The XML form is written through libplist, the binary
// form by our own writer.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/plist.h"

namespace ha::plist_detail {

std::optional<Value> readBinary(std::span<const uint8_t> bytes, const PlistReadLimits& limits, std::string& error);
std::optional<Value> readBinaryAroundData(std::span<const uint8_t> before, const Value& data,
                                          std::span<const uint8_t> after, const PlistReadLimits& limits,
                                          std::string& error);

// Nesting depth, a DTD internal subset, and the text of every integer, real and date
// element: libplist 2.2 crashes on deep nesting and silently saturates, truncates or zeroes
// numbers and dates it cannot read. The elements are counted into *elementCount.
bool checkXml(std::span<const uint8_t> bytes, const PlistReadLimits& limits, std::string& error,
              uint64_t* elementCount = nullptr);

std::optional<Value> readXmlWithLibplist(std::span<const uint8_t> bytes, std::string& error);
std::optional<Bytes> writeWithLibplist(const Value& value, PlistFormat format, std::string& error);
// The binary form written directly (plist_binary_writer.cpp); read back as libplist's.
std::optional<Bytes> writeBinary(const Value& value, std::string& error);
// Both writers refuse what the reader would refuse.
inline constexpr unsigned kMaxWriteDepth = PlistReadLimits{}.maxDepth;

// Why a value of this type has no property-list form; null for the types that have one.
inline const char* notAPropertyListType(ValueType type) {
  switch (type) {
    case ValueType::Null:
      return "null is not a property-list type";
    case ValueType::URL:
      return "a URL is not a property-list type";
    case ValueType::Object:
      return "an archivable object is not a property-list type";
    default:
      return nullptr;
  }
}

// `width` bytes of `value`, most significant first.
inline void appendBigEndian(Bytes& out, uint64_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

// A binary list of one boolean, date or integer as libplist writes it; nothing for any other
// value (plist_binary_scalar.cpp).
std::optional<Bytes> writeLoneScalarBinary(const Value& value);

// "YYYY-MM-DDTHH:MM:SSZ" to seconds since 2001-01-01 UTC, and back (whole seconds, floored;
// nothing outside the years 1 to 9999).
std::optional<double> parseXmlDate(std::string_view text);
std::optional<std::string> formatXmlDate(double secondsSince2001);

}  // namespace ha::plist_detail
