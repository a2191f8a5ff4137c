#pragma once
// Property lists in their binary ("bplist00") and XML forms over ha::Value.
//
// Integers read back as signed 64-bit ('q'), except values of 2^63 and above, which only
// the 16-byte binary form or decimal XML text can carry: those read back unsigned ('Q').
// Booleans stay booleans. Reals read back as double: writers (libplist among them) use the
// 4-byte binary form for any double a float holds exactly, so it does not mark a C float.
// UID values exist in binary lists only. Null, URL and object values are not property-list
// types: writing them fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/build_allowance.h"
#include "base/value.h"

namespace ha {

enum class PlistFormat { Binary, XML };

// Bounds for input from outside. What is built from a list is charged to `allowance` when
// one is given (a shared object each time it is copied); without one, the value built from a
// binary list may use at most 64 bytes per input byte plus 16 MiB, so that objects shared by
// many references cannot blow up into an unbounded graph.
struct PlistReadLimits {
  size_t maxInputBytes = size_t(256) << 20;
  unsigned maxDepth = 512;  // nesting of arrays and dictionaries; the writers refuse deeper values
  BuildAllowance* allowance = nullptr;
};

// Either form, told apart by its first bytes. Nothing (and the reason in *error) when the
// input is not a well-formed property list within the limits.
std::optional<Value> parsePropertyList(std::span<const uint8_t> bytes, std::string* error = nullptr,
                                       PlistFormat* detected = nullptr, const PlistReadLimits& limits = {});

// A binary list received with one large data object's bytes apart: the list is `before`, the
// bytes of `data`, then `after`. The data object at that place is `data` itself (its bytes
// shared, not copied). Nothing when the list is not well formed or anything else of it lies
// in the bytes of `data`: the caller then puts the bytes together and parses the list whole.
std::optional<Value> parseBinaryPropertyListAroundData(std::span<const uint8_t> before, const Value& data,
                                                       std::span<const uint8_t> after, std::string* error = nullptr,
                                                       const PlistReadLimits& limits = {});

// Nothing (and the reason in *error) when the value holds something the form cannot carry.
std::optional<Bytes> writePropertyList(const Value& value, PlistFormat format, std::string* error = nullptr);

std::optional<Value> readPropertyListFile(const std::string& path, std::string* error = nullptr,
                                          PlistFormat* detected = nullptr, const PlistReadLimits& limits = {});
// Replaced atomically by writeFileAtomically (atomic_file_writer.h), mode 0600.
[[nodiscard]] bool writePropertyListFile(const std::string& path, const Value& value, PlistFormat format,
                                         std::string* error = nullptr);

}  // namespace ha
