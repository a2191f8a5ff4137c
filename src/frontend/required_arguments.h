#pragma once
// File commands whose operations would run without the argument they need and answer
// success (a zeroed record, an empty result, a started command that can only fail). For
// these the dispatcher refuses a request that carries no argument, or lacks one of the
// row's paths, with -50 and no result before anything runs. Every other operation already
// answers its own error (or failed status) for a missing argument and keeps it.
#include <cstdint>

#include "base/value.h"
#include "frontend/command_table.h"

namespace ha {

// Whether the row's operation must not run with these arguments.
bool lacksRequiredArgument(const CommandRow& row, const Value& arguments);

}  // namespace ha
