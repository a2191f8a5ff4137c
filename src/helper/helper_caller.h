#pragma once
// The caller's side of the helper-tool framework: runs one request in an installed tool.
#include <optional>
#include <string>

#include "base/value.h"

namespace ha {

// Starts the tool at `toolPath` on one end of a socket pair (as its standard input and
// output, with no environment and only its path as argument), sends the 32-byte prefix and
// the framed request, and reads the reply with its descriptors. 0 and the reply in *reply,
// or an error: the exchange's, or, when the exchange succeeded or the tool went away
// (broken pipe, reset), the tool's exit status as 5361..5364 (5364 also for a tool that
// died). On an error no reply is kept and its descriptors are closed.
int MoreSecExecuteRequestInHelperTool(const std::string& toolPath, const Value& request, std::optional<Value>* reply);

}  // namespace ha
