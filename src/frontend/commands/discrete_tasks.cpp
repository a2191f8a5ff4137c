/*
 * Starts, probes and ends background tasks on the client's behalf. A begin handler passes its path
 * and argument objects to one task operation and answers the new task's number, or null if there
 * is none; the client's later probe and end calls name the task in argument 0. Copy, zip and unzip
 * share a begin that starts nothing.
 */
#include "frontend/commands/discrete_tasks.h"
#include "frontend/commands/replies.h"

#include "filemanager/ops/edge.h"
#include "filemanager/tasks/discrete_task_commands.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

// Tests whether a number is present and not what it is, so a task number of 0 would be sent as a
// number and not as null.
Value taskNumberValue(const tasks::TaskNumber& n) { return n.number ? Value(*n.number) : Value(); }

// Accepts the null pointer of a missing argument and audits it as "(null)", so the handlers need
// no test of their own.
AuditArg auditObject(const Value* v) { return AuditArg::plain(v ? v->describe() : "(null)"); }

// A begin of a kind this manager does not offer: nothing, and code 0.
CommandReply unoffered(VLCoreFileManager& fe, std::string_view name) {
  // The call still goes through perform under the command's own name, but with an empty audit
  // list, since the arguments aren't read.
  return replyOf(ops::perform(*fe.fileManager(), name, {}, tasks::beginUnofferedDiscreteTask), taskNumberValue);
}

}  // namespace

CommandReply probeDiscreteTask(VLCoreFileManager& fe, const CommandArgs& a) {
  // Both arguments are passed as pointers, null when missing, so the operation itself decides what
  // an absent task or argument means.
  auto [probed, leaves] = ops::perform(
      *fe.fileManager(), "probeDiscreteTask:withArguments:", {auditObject(a.object(0)), auditObject(a.object(1))},
      tasks::probeDiscreteTask, a.object(0), a.object(1));
  // The reply is moved out of the probe's result; when the probe gives none, the client gets null
  // with the leaves.
  return {probed.reply ? std::move(*probed.reply) : Value(), leaves};
}

CommandReply endDiscreteTask(VLCoreFileManager& fe, const CommandArgs& a) {
  // Ending a task has no answer: the value is null whatever happens, and just the leaves are taken
  // from the operation's outcome.
  return {Value(), ops::perform(*fe.fileManager(), "endDiscreteTask:", {auditObject(a.object(0))},
                                tasks::endDiscreteTask, a.object(0))
                       .leaves};
}

CommandReply beginDiscreteDeleteAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  // The optional string keeps a missing path apart from an empty one, both in the audit and for
  // the operation. The other begins that take a path read it the same way.
  const auto path = a.optionalString(0);
  return replyOf(ops::perform(*fe.fileManager(), "beginDiscreteDeleteAtPath:ofItems:withArguments:",
                              {ops::auditResult(path), auditObject(a.object(1)), auditObject(a.object(2))},
                              tasks::beginDiscreteDeleteAtPath, path, a.object(1), a.object(2)),
                 taskNumberValue);
}

CommandReply beginDiscreteLoadFromPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  // Argument 1 holds the items and argument 2 the task's arguments, the same order as in the
  // delete.
  return replyOf(ops::perform(*fe.fileManager(), "beginDiscreteLoadFromPath:ofItems:withArguments:",
                              {ops::auditResult(path), auditObject(a.object(1)), auditObject(a.object(2))},
                              tasks::beginDiscreteLoadFromPath, path, a.object(1), a.object(2)),
                 taskNumberValue);
}

CommandReply beginDiscreteSaveToPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  // A save has no list of items, so its task arguments are at place 1, where the other begins have
  // their items.
  return replyOf(ops::perform(*fe.fileManager(), "beginDiscreteSaveToPath:withArguments:",
                              {ops::auditResult(path), auditObject(a.object(1))}, tasks::beginDiscreteSaveToPath, path,
                              a.object(1)),
                 taskNumberValue);
}

CommandReply beginDiscreteAggregationAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  // The operation gets the items and arguments as the client sent them; nothing is checked or
  // converted here.
  return replyOf(ops::perform(*fe.fileManager(), "beginDiscreteAggregationAtPath:ofItems:withArguments:",
                              {ops::auditResult(path), auditObject(a.object(1)), auditObject(a.object(2))},
                              tasks::beginDiscreteAggregationAtPath, path, a.object(1), a.object(2)),
                 taskNumberValue);
}

// The arguments stay unnamed because they are unused; the signature is kept so that this handler
// has the same form as the others.
CommandReply beginDiscreteCopyItems(VLCoreFileManager& fe, const CommandArgs&) {
  return unoffered(fe, "beginDiscreteCopyItems:atPath:toPath:withArguments:");
}
CommandReply beginDiscreteZipAtPath(VLCoreFileManager& fe, const CommandArgs&) {
  return unoffered(fe, "beginDiscreteZipAtPath:ofItems:inArchive:withArguments:");
}
CommandReply beginDiscreteUnZipAtPath(VLCoreFileManager& fe, const CommandArgs&) {
  return unoffered(fe, "beginDiscreteUnZipAtPath:ofArchives:withArguments:");
}

}  // namespace ha::cmd
