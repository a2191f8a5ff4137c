#pragma once
// A folder's collection (folder_collection.h) read by a caller in this process: each entry
// as a CollectedItem, its records native. The main collector's rows are read as they are
// held, without making a dictionary of each; the entries of any other array by their keys.
// Only collections made without a mapping delegate hold native records.
#include <cstddef>
#include <optional>

#include "base/value.h"
#include "filemanager/ops/collected_info.h"

namespace ha::ops {

// How many entries `entries` holds (0 for a value that is no array).
size_t listedCount(const Value& entries);

// Entry `i` of `entries`; none for an entry that is no dictionary or lies beyond the end.
std::optional<CollectedItem> listedItem(const Value& entries, size_t i);

}  // namespace ha::ops
