#pragma once
// Writes a generic graph as a little-endian sequential archive ("streamtyped", streamer
// version 4, system version 1000), numbering shared strings, objects, classes and C
// strings in order of appearance: an object written a second time, a class already
// written and an equal C string become back-references.
#include <optional>
#include <string>

#include "base/archive/typedstream_graph.h"
#include "base/value.h"

namespace ha {

std::optional<Bytes> writeTypedStream(const TsGraph& graph, std::string* error = nullptr);

}  // namespace ha
