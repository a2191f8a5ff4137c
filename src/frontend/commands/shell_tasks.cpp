/*
 * Runs tools, scripts and folder blessing for the client through the shell task operations. Calls
 * that finish within the command go through ops::perform and answer a status, a flag or a status
 * with output. The two asynchronous forms share a helper that opens its own audit scope, starts
 * the task and answers a command number, by which the client later asks for status and results.
 */
#include "frontend/commands/shell_tasks.h"
#include "frontend/commands/replies.h"

#include "filemanager/core/audit_scope.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/shell_tasks.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

// Returns a reference, so the fallback must outlive the call: it is a static null value, shared
// and never changed. An absent list thus reaches the operation as null.
const Value& argumentList(const CommandArgs& a, size_t i) {
  static const Value none;
  const Value* v = a.object(i);
  return v ? *v : none;
}

// The threaded forms answer the command's number; the table turns a finished one's results
// into the set.
template <class Start>
CommandReply startThreaded(VLCoreFileManager& fe, const CommandArgs& a, std::string_view name, Start start) {
  auto& fm = *fe.fileManager();
  const auto tool = a.optionalString(0);
  // The scope is opened before the task starts, so that the number can be added to it as the
  // result afterwards.
  AuditScope audit(fm, name, {ops::auditResult(tool)});
  const CommandID id = start(fm, tool, argumentList(a, 1));
  // The text of the number is built only when auditing is on.
  if (fm.auditEnabled()) audit.setResult(AuditArg::plain(std::to_string(id)));
  // Sent with an explicit 64-bit type, whereas a tool's exit status is sent as a plain int.
  return Value::integer(id, NumType::LongLong);
}

}  // namespace

CommandReply executeShellTaskAtPathWithArgumentsWaitForResult(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto tool = a.optionalString(0);
  // Argument 2 says whether to wait. The status is the reply's value and does not replace the code
  // the operation leaves.
  return replyOf(
      ops::perform(*fe.fileManager(), "executeShellTaskAtPath:withArguments:waitForResult:", {ops::auditResult(tool)},
                   ops::executeShellTaskAtPathWithArgumentsWaitForResult, tool, argumentList(a, 1), a.boolValue(2)),
      [](int32_t status) { return Value::integer(status, NumType::Int); });
}

CommandReply executeShellTaskAtPathWithArgumentsWithOutput(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto tool = a.optionalString(0);
  const auto [out, leaves] =
      ops::perform(*fe.fileManager(), "executeShellTaskAtPath:withArguments:withOutput:", {ops::auditResult(tool)},
                   ops::executeShellTaskAtPathWithArgumentsWithOutput, tool, argumentList(a, 1));
  // There are two entries in every case: without output the second is null, so the status keeps
  // its position.
  return {Value::array({Value::integer(out.status, NumType::Int), out.output ? Value::string(*out.output) : Value()}),
          leaves};
}

CommandReply asyncExecuteShellTaskWithOutputAtPathWithArguments(VLCoreFileManager& fe, const CommandArgs& a) {
  return startThreaded(fe, a, "asyncExecuteShellTaskWithOutputAtPath:withArguments:",
                       ops::asyncExecuteShellTaskWithOutputAtPathWithArguments);
}

CommandReply asyncExecuteShellTaskAtPathWithArguments(VLCoreFileManager& fe, const CommandArgs& a) {
  return startThreaded(fe, a,
                       "asyncExecuteShellTaskAtPath:withArguments:", ops::asyncExecuteShellTaskAtPathWithArguments);
}

CommandReply blessFolderAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto folder = a.optionalString(0);
  return boolReply(ops::perform(*fe.fileManager(), "blessFolderAtPath:", {ops::auditResult(folder)},
                                ops::blessFolderAtPath, folder));
}

CommandReply executeAppleScriptAtPathFunctionWithArguments(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto script = a.optionalString(0);
  // The function name is argument 1 and may be absent, which moves the argument list to position
  // 2, not 1 as for the tools.
  return replyOf(
      ops::perform(*fe.fileManager(), "executeAppleScriptAtPath:function:withArguments:", {ops::auditResult(script)},
                   ops::executeAppleScriptAtPathFunctionWithArguments, script, a.optionalString(1), argumentList(a, 2)),
      [](int32_t status) { return Value::integer(status, NumType::Int); });
}

}  // namespace ha::cmd
