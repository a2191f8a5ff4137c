#pragma once
// File commands whose operations would run without the argument they need and answer
// success (a zeroed record, an empty result, a started command that can only fail). For
// these the dispatcher refuses a request that carries no argument, or lacks one of the
// row's paths, with -50 before anything runs: no result, or for a row that answers a set
// (or an ID set) an empty one, as its reply is never nil. Every other operation already
// answers its own error (or failed status) for a missing argument and keeps it; so does
// 1113 (noteFileSystemChanged:), whose missing path only clears the last error.
#include <cstdint>

#include "base/value.h"
#include "frontend/command_table.h"

namespace ha {

// Whether the row's operation must not run with these arguments.
bool lacksRequiredArgument(const CommandRow& row, const Value& arguments);

// Whether a path argument of the row (a text or byte path) reaches the agent's own entry of
// /proc (macfs/own_process_paths.h), through which every session's held folders could be
// reached: refused the same way, with -50, before anything runs. Commands that hold the
// folders or entries they work in make this check themselves as they hold them, so that each
// path is looked up once and what is held is what was checked (kCodesCheckingTheirOwnPaths in
// required_arguments.cpp): the path copies, moves and renames (commands/copies.cpp,
// path_moves.cpp, item_moves.cpp), the links made by path and the ZIP commands
// (ops/client_entries.h; commands/posix_calls.cpp, item_moves.cpp, directory_contents.cpp,
// zip_archives.cpp), and the folder creation with collected information
// (commands/catalog_creation.cpp).
bool namesAgentsOwnProcessEntry(const CommandRow& row, const Value& arguments);
// Whether the row's command checks its paths itself, as above: its refusal (-50, no result)
// is answered as the dispatcher's (an empty set for a row that answers one), its result never
// filled in.
bool checksItsOwnPaths(const CommandRow& row);

}  // namespace ha
