#pragma once
// The copy commands' dictionaries in the client's one-letter keys: the parameter record
// read from them, and the result and status dictionaries written back.
#include <optional>

#include "base/threaded_command_record.h"
#include "base/value.h"
#include "filemanager/core/copy_params.h"
#include "filemanager/core/file_manager.h"

namespace ha {

// extractCopyParams:fromDict:. A record of zeros, then: "P" the buffer size (0 or less: the
// manager's optimal size, so a negative number never becomes a huge one), "U" the option
// bits, the flags "2" "3" "4" "5" "6" "7" "E" "M" "F" "V" "W" "N" "O" "C" "D" "Y" as 1 or 0
// ("M", keeping extended attributes, is 1 when absent), "T" kept as it is, and a new empty
// error list. Other keys are ignored; a value that is no dictionary reads as an empty one.
CopyParams copyParamsFromDictionary(const Value& dictionary);

// The result of a synchronous copy: "8" the code, "9" a copy of the error list, the
// engine's figures "G" "H" "J" "I" "K" "L" "Z"; "X" the latest date when the record has one;
// and, when the copy failed or "X" is there, "Q"/"R" for an error on the source/destination
// side and "S" the path in error, each only when the record holds it.
Value copyResultDictionary(int32_t result, const CopyParams& params);

// The status of an asynchronous copy by its ID. No ID (the copy never started): {"8": the
// code it failed with, `notStarted`}. Still running: {"8": 10102, "A": ID}. Otherwise the keys of
// the result dictionary from the command's properties (absent figures read as 0, "I" as 1
// after a success), and the command is disposed of.
Value copyStatusDictionary(VLFileManager& fm, std::optional<CommandID> id, int32_t notStarted = 0);

}  // namespace ha
