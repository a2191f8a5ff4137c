#pragma once
// The file-command table: one constant row per numeric command code, sorted by code. A row
// names the operation, the kinds of its arguments in position order, how its result is
// packed, and the handler that runs it. A row without a handler belongs to an operation
// that is not built yet: the dispatcher answers it like an unknown code and logs it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/value.h"
#include "filemanager/ops/outcome.h"
#include "net/command_handler.h"

class VLCoreFileManager;

namespace ha {

// How an argument is read out of the request (a number through the platform's accessor of
// its C type; an object only when it has the expected class, else as absent).
enum class ArgKind : uint8_t {
  None,
  Path,  // string
  String,
  Number,  // any number object
  Data,
  Array,
  Dictionary,
  URL,
  Object,     // anything
  BytePath,   // data: bytes up to the first NUL
  ByteName,   // data, read like a byte path
  Int,        // signed 32
  Short,      // signed 16
  Long,       // signed 64
  LongLong,   // signed 64
  Integer,    // signed 64
  ULongLong,  // unsigned 64
  Bool,
  Double,
  FSRef,      // data, 80 bytes (zero-filled when shorter)
  Name,       // data, 512 bytes (zero-filled when shorter)
  CommandID,  // number: an asynchronous operation's ID
  Record,     // data: a record in the client's form
};

// How a result (or one slot of a result set) is packed.
enum class ResultKind : uint8_t {
  None,    // no reply object
  Object,  // the object as it is
  Bool,
  Int,  // signed 32 (a 16-bit code sign-extended)
  Short,
  Long,       // signed 64
  Integer,    // signed 64
  ULong,      // unsigned 64
  ULongLong,  // unsigned 64
  Set,        // a result set "0", "1", ... of the slot kinds
  CommandID,  // an asynchronous operation's ID; disposed of when negative
  IDSet,      // a set whose "0" is the ID, then entries of the finished command's results
};

enum class CommandFamily : uint8_t { Session, Path, CatalogForkVolume, WholeItem };

inline constexpr size_t kMaxCommandArgs = 6;
inline constexpr size_t kMaxResultSlots = 5;

class CommandArgs;

// What a handler answers (net/command_reply.h): the reply object and the last error its
// operation left, or none when it reached no operation that sets one. The dispatcher settles
// the session's last error from it (last_error_rule.h): none means 0, except for a code that
// leaves the last error alone.
// Runs the operation once. Number results come back as any number and are packed by the
// row's kind; a set comes back as an array of slot values (null: absent); an ID set as the ID.
using CommandHandler = Handler<VLCoreFileManager, CommandArgs>;

struct CommandRow {
  int32_t code;
  std::string_view operation;
  CommandFamily family;
  std::array<ArgKind, kMaxCommandArgs> args;
  ResultKind result;
  std::array<ResultKind, kMaxResultSlots> slots;  // Set: "0", "1", ...; IDSet: from "1" on
  // IDSet: the entry of the command's results for "1", "2", ...; "" is the results themselves.
  std::array<std::string_view, 4> resultKeys;
  CommandHandler handler;

  size_t argCount() const {
    size_t n = 0;
    while (n < kMaxCommandArgs && args[n] != ArgKind::None) ++n;
    return n;
  }
  size_t slotCount() const {
    size_t n = 0;
    while (n < kMaxResultSlots && slots[n] != ResultKind::None) ++n;
    return n;
  }
};

// Every row, sorted by code.
std::span<const CommandRow> commandTable();
// The row of a code, or null for an unknown one.
const CommandRow* findCommand(int32_t code);

}  // namespace ha
