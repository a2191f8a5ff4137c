#pragma once
// Reads a sequential archive into its generic graph. Hostile input gives nothing and an
// error text, never a crash or a partial graph: counts are checked against the bytes
// left, nesting and allocation are bounded (ArchiveLimits), and a reference may only name
// an object, class or C string that is already complete.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/archive/archive_limits.h"
#include "base/archive/typedstream_graph.h"

namespace ha {

std::optional<TsGraph> readTypedStream(std::span<const uint8_t> bytes, std::string* error = nullptr,
                                       const ArchiveLimits& limits = {});

}  // namespace ha
