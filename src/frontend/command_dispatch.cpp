// The dispatcher: look the code up, read the row's arguments, run its handler once, pack
// the result by the row's kind, and settle the session's last error from the code the
// handler answers (last_error_rule.h). It keeps no state between calls.
#include "base/console_log.h"
#include "base/errors.h"
#include "frontend/command_args.h"
#include "frontend/core_file_manager.h"
#include "frontend/last_error_rule.h"
#include "frontend/required_arguments.h"

using namespace ha;

namespace {

constexpr std::string_view kSlotKeys[] = {"0", "1", "2", "3", "4"};

// A number of the row's kind; a null scalar is a zero-initialised out-parameter.
Value packNumber(ResultKind kind, const Value& v) {
  switch (kind) {
    case ResultKind::Bool:
      return Value::boolean(v.boolValue());
    case ResultKind::Int:
      return Value(v.intValue());
    case ResultKind::Short:
      return Value(v.shortValue());
    case ResultKind::Long:
    case ResultKind::Integer:
      return Value(v.longLongValue());
    case ResultKind::ULong:
    case ResultKind::ULongLong:
      return Value(v.unsignedLongLongValue());
    default:
      return v;
  }
}

Value packSet(const CommandRow& row, Value produced) {
  Value set = Value::dictionary();  // never nil, possibly empty
  const auto& slots = produced.arrayValue();
  for (size_t i = 0; i < row.slotCount(); ++i) {
    Value v = i < slots.size() ? slots[i] : Value();
    if (row.slots[i] != ResultKind::Object) v = packNumber(row.slots[i], v);
    VLCoreFileManager::addArgument(std::move(v), kSlotKeys[i], set);
  }
  return set;
}

// "0" the ID; for an ID negated on success, the entries of the command's results, then the
// command is disposed of so that it leaves no record behind.
Value packIDSet(const CommandRow& row, VLFileManager& fm, Value id) {
  Value set = Value::dictionary();
  CommandID commandID = id.longLongValue();
  VLCoreFileManager::addArgument(id, kSlotKeys[0], set);
  if (commandID < 0) {
    Value results = fm.threadedCommands().results(commandID);
    if (!results.isNull()) {
      for (size_t i = 0; i < row.slotCount() && i + 1 < std::size(kSlotKeys); ++i) {
        std::string_view key = row.resultKeys[i];
        const Value* entry = key.empty() ? &results : results.find(key);
        if (entry) VLCoreFileManager::addArgument(*entry, kSlotKeys[i + 1], set);
      }
    }
    fm.threadedCommands().dispose(commandID);
  }
  return set;
}

Value packResult(const CommandRow& row, VLFileManager& fm, Value produced) {
  switch (row.result) {
    case ResultKind::None:
      return {};
    case ResultKind::Object:
      return produced;
    case ResultKind::Set:
      return packSet(row, std::move(produced));
    case ResultKind::CommandID:
      if (produced.longLongValue() < 0) fm.threadedCommands().dispose(produced.longLongValue());
      return produced;
    case ResultKind::IDSet:
      return packIDSet(row, fm, std::move(produced));
    default:
      return packNumber(row.result, produced);
  }
}

}  // namespace

CommandReply VLCoreFileManager::executeSerializedCommand(int32_t code, const Value& arguments, int32_t lastError) {
  const CommandRow* row = findCommand(code);
  CommandReply reply = row ? executeCommandRow(*row, arguments, lastError) : CommandReply::failed(kUnknownRequestErr);
  // The one place a file command changes the session's last error.
  reply.code = lastErrorAfter(code, lastError, reply.code, reply.value);
  return reply;
}

int32_t VLCoreFileManager::settleUnencodableReply(int32_t code, int32_t failure, int32_t lastError) {
  return lastErrorAfterUnencodableReply(code, lastError, failure);
}

CommandReply VLCoreFileManager::executeCommandRow(const CommandRow& row, const Value& arguments, int32_t lastError) {
  if (!row.handler) {
    bool first;
    {
      std::lock_guard g(unbuiltLoggedMutex_);
      first = unbuiltLogged_.insert(row.code).second;
    }
    if (first)
      logMessage("File command " + std::to_string(row.code) + " (" + std::string(row.operation) +
                 ") is not available in this build");
    return CommandReply::failed(kUnknownRequestErr);
  }
  // Refused with no result of the operation's: zeroed out-parameters would read as a status
  // of success. A row that answers a set still answers one, empty: its reply is never nil.
  const bool answersASet = row.result == ResultKind::Set || row.result == ResultKind::IDSet;
  if (lacksRequiredArgument(row, arguments) || namesAgentsOwnProcessEntry(row, arguments))
    return {answersASet ? Value::dictionary() : Value(), kParamErr};
  CommandArgs args(row, arguments, lastError);
  CommandReply reply = row.handler(*this, args);
  // A command that checks its own paths refuses one as above: its number is never zeroed in.
  if (checksItsOwnPaths(row) && reply.value.isNull() && reply.code == kParamErr)
    return {answersASet ? Value::dictionary() : Value(), kParamErr};
  reply.value = packResult(row, *fileManager(), std::move(reply.value));
  return reply;
}
