#include "frontend/commands/discrete_tasks.h"

#include "filemanager/ops/edge.h"
#include "filemanager/tasks/discrete_task_commands.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

Value taskNumberValue(const tasks::TaskNumber& n) { return n.number ? Value(*n.number) : Value(); }

AuditArg auditObject(const Value* v) { return AuditArg::plain(v ? v->describe() : "(null)"); }

// A begin of a kind this manager does not offer: nothing, the last error as it was.
Value unoffered(VLCoreFileManager& fe, std::string_view name) {
  return taskNumberValue(ops::perform(*fe.fileManager(), name, {}, tasks::beginUnofferedDiscreteTask));
}

}  // namespace

Value probeDiscreteTask(VLCoreFileManager& fe, const CommandArgs& a) {
  auto probed = ops::perform(*fe.fileManager(), "probeDiscreteTask:withArguments:",
                             {auditObject(a.object(0)), auditObject(a.object(1))}, tasks::probeDiscreteTask,
                             a.object(0), a.object(1));
  return probed.reply ? std::move(*probed.reply) : Value();
}

Value endDiscreteTask(VLCoreFileManager& fe, const CommandArgs& a) {
  ops::perform(*fe.fileManager(), "endDiscreteTask:", {auditObject(a.object(0))}, tasks::endDiscreteTask, a.object(0));
  return Value();
}

Value beginDiscreteDeleteAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  return taskNumberValue(ops::perform(*fe.fileManager(), "beginDiscreteDeleteAtPath:ofItems:withArguments:",
                                      {ops::auditResult(path), auditObject(a.object(1)), auditObject(a.object(2))},
                                      tasks::beginDiscreteDeleteAtPath, path, a.object(1), a.object(2)));
}

Value beginDiscreteLoadFromPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  return taskNumberValue(ops::perform(*fe.fileManager(), "beginDiscreteLoadFromPath:ofItems:withArguments:",
                                      {ops::auditResult(path), auditObject(a.object(1)), auditObject(a.object(2))},
                                      tasks::beginDiscreteLoadFromPath, path, a.object(1), a.object(2)));
}

Value beginDiscreteSaveToPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  return taskNumberValue(ops::perform(*fe.fileManager(), "beginDiscreteSaveToPath:withArguments:",
                                      {ops::auditResult(path), auditObject(a.object(1))},
                                      tasks::beginDiscreteSaveToPath, path, a.object(1)));
}

Value beginDiscreteAggregationAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  return taskNumberValue(ops::perform(*fe.fileManager(), "beginDiscreteAggregationAtPath:ofItems:withArguments:",
                                      {ops::auditResult(path), auditObject(a.object(1)), auditObject(a.object(2))},
                                      tasks::beginDiscreteAggregationAtPath, path, a.object(1), a.object(2)));
}

Value beginDiscreteCopyItems(VLCoreFileManager& fe, const CommandArgs&) {
  return unoffered(fe, "beginDiscreteCopyItems:atPath:toPath:withArguments:");
}
Value beginDiscreteZipAtPath(VLCoreFileManager& fe, const CommandArgs&) {
  return unoffered(fe, "beginDiscreteZipAtPath:ofItems:inArchive:withArguments:");
}
Value beginDiscreteUnZipAtPath(VLCoreFileManager& fe, const CommandArgs&) {
  return unoffered(fe, "beginDiscreteUnZipAtPath:ofArchives:withArguments:");
}

}  // namespace ha::cmd
