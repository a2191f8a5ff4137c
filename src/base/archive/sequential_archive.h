#pragma once
// The sequential archive of ha::Value: payload formats "arch", "arcX", "arcZ", "arc4",
// serialization mode 0 and atom mode 1. Bytes go through the generic graph
// (typedstream_reader.h, typedstream_writer.h); this layer maps the graph to values, for
// Foundation classes and registered project classes only.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/archive/archive_limits.h"
#include "base/archive/typedstream_graph.h"
#include "base/value.h"

namespace ha {

// The archive of one root value. Nothing for a value that holds a UID or an object of an
// unregistered class.
std::optional<Bytes> archiveSequential(const Value& root, std::string* error = nullptr);

// The root value of an archive. Nothing, with an error text, for anything malformed,
// too large for its size, or holding a class outside the allow-list.
std::optional<Value> unarchiveSequential(std::span<const uint8_t> bytes, std::string* error = nullptr,
                                         const ArchiveLimits& limits = {});

// The graph a value is written as.
std::optional<TsGraph> sequentialGraphOf(const Value& root, std::string* error = nullptr);

// One object of a graph as a value (for example an object inside one of a class we do not
// know). `inputSize` is the size of the archive the graph came from: it sets the budget.
std::optional<Value> valueOfSequentialObject(const TsGraph& graph, int32_t objectIndex, size_t inputSize,
                                             std::string* error = nullptr, const ArchiveLimits& limits = {});

}  // namespace ha
