#pragma once
// The keyed archive of ha::Value (atom modes 4 and up): a property list
//   {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": UID},
//    "$objects": ["$null", ...]}
// whose objects refer to each other by UID and name their class through "$class"
// dictionaries ("$classname", "$classes"). This layer works on that property-list value;
// the bytes are one call to the property-list layer.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/archive/archive_limits.h"
#include "base/plist.h"
#include "base/value.h"

namespace ha {

// The archive's property-list value for one root value. Nothing for a value that holds a
// UID or an object of an unregistered class.
std::optional<Value> keyedArchiveOf(const Value& root, std::string* error = nullptr);

// The root value of an archive's property-list value, for Foundation classes and
// registered project classes only. `inputSize` is the size of the bytes the archive came
// from: it sets the allocation budget. A dictionary whose keys repeat keeps the last value
// of each key, as the property-list readers do with a repeated key; archived again, it holds
// each key once and decodes to the same value.
std::optional<Value> valueOfKeyedArchive(const Value& archive, size_t inputSize, std::string* error = nullptr,
                                         const ArchiveLimits& limits = {});

// The generic graph of any keyed archive: "$top" with every UID replaced by the object it
// names, whatever the classes. Cycles are refused; the budget bounds shared objects.
std::optional<Value> resolveKeyedArchive(const Value& archive, size_t inputSize, std::string* error = nullptr,
                                         const ArchiveLimits& limits = {});

// A binary property list, as the platform's keyed archiver writes (UIDs have no XML form).
std::optional<Bytes> archiveKeyed(const Value& root, std::string* error = nullptr);
std::optional<Value> unarchiveKeyed(std::span<const uint8_t> bytes, std::string* error = nullptr,
                                    const ArchiveLimits& limits = {});

}  // namespace ha
