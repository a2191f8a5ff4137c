/*
 * Turns the client's begin, probe and end commands into calls on the manager's dispatcher and
 * pairs each answer with the last error it leaves. The begins for delete, load, save and
 * aggregation differ in the kind name and in whether they carry items; all of them pass through
 * one function that checks the item names before a task is made. No state is kept here: tasks and
 * their numbers live in the dispatcher.
 */
#include "filemanager/tasks/discrete_task_commands.h"

#include <algorithm>

#include "base/errors.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/tasks/aggregate_task.h"
#include "filemanager/tasks/discrete_task_dispatcher.h"

namespace ha::tasks {
namespace {

using ops::LastError;

std::optional<int64_t> taskNumberOf(const Value* number) {
  if (!number || !number->isNumber()) return std::nullopt;
  return number->longLongValue();
}

}  // namespace

AuditArg auditResult(const TaskNumber& n) {
  return AuditArg::plain(n.number ? std::to_string(*n.number) : std::string("(null)"));
}
AuditArg auditResult(const ProbeReply& r) { return AuditArg::plain(r.reply ? r.reply->describe() : "(null)"); }
AuditArg auditResult(const TaskEnded&) { return AuditArg::plain("done"); }

// One refused name fails the whole request. A request without a list, or with an empty one, passes
// this check; whether items are needed is for the kind's maker to decide.
ops::Outcome<TaskNumber> beginDiscreteTask(VLFileManager& fm, macfs::Store&, std::string_view kind,
                                           const DiscreteTaskRequest& request, const Value* arguments) {
  // The items are entries of the task's folder: a name that could lead out of it begins nothing.
  if (request.items && !std::all_of(request.items->begin(), request.items->end(),
                                    [](const std::string& name) { return macfs::isSingleName(name); }))
    return {TaskNumber{}, LastError::code(kParamErr)};
  // The call needs a manager that is already owned by a shared pointer.
  auto begun = fm.taskDispatcher()->beginTask(fm.shared_from_this(), kind, request, arguments);
  return {TaskNumber{begun.value}, begun.leaves};
}

ops::Outcome<TaskNumber> beginDiscreteDeleteAtPath(VLFileManager& fm, macfs::Store& store,
                                                   const std::optional<std::string>& path, const Value* items,
                                                   const Value* arguments) {
  return beginDiscreteTask(fm, store, "delete", DiscreteTaskRequest{path, itemNamesOf(items)}, arguments);
}

ops::Outcome<TaskNumber> beginDiscreteLoadFromPath(VLFileManager& fm, macfs::Store& store,
                                                   const std::optional<std::string>& path, const Value* items,
                                                   const Value* arguments) {
  // A list with a non-string in it arrives as no list, which makeLoadTask refuses: the client gets
  // no number and -2085.
  return beginDiscreteTask(fm, store, "load", DiscreteTaskRequest{path, itemNamesOf(items)}, arguments);
}

ops::Outcome<TaskNumber> beginDiscreteSaveToPath(VLFileManager& fm, macfs::Store& store,
                                                 const std::optional<std::string>& path, const Value* arguments) {
  return beginDiscreteTask(fm, store, "save", DiscreteTaskRequest{path, std::nullopt}, arguments);
}

ops::Outcome<TaskNumber> beginDiscreteAggregationAtPath(VLFileManager& fm, macfs::Store& store,
                                                        const std::optional<std::string>& path, const Value* items,
                                                        const Value* arguments) {
  return beginDiscreteTask(fm, store, kAggregateTaskKind, DiscreteTaskRequest{path, itemNamesOf(items)}, arguments);
}

ops::Outcome<TaskNumber> beginUnofferedDiscreteTask(VLFileManager&, macfs::Store&) {
  return {TaskNumber{}, LastError::code(0)};
}

ops::Outcome<ProbeReply> probeDiscreteTask(VLFileManager& fm, macfs::Store&, const Value* number,
                                           const Value* arguments) {
  const auto n = taskNumberOf(number);
  auto answer = n ? fm.taskDispatcher()->probeTask(*n, DiscreteTaskArguments::of(arguments)) : std::nullopt;
  if (!answer) return {ProbeReply{}, LastError::code(kParamErr)};
  // The reply can be empty for a task that exists, as with a load that is no longer running; the
  // task's own code is left then, not kParamErr.
  return {ProbeReply{std::move(answer->value)}, answer->leaves};
}

ops::Outcome<TaskEnded> endDiscreteTask(VLFileManager& fm, macfs::Store&, const Value* number) {
  const auto n = taskNumberOf(number);
  auto answer = n ? fm.taskDispatcher()->endTask(*n) : std::nullopt;
  // Of two ends racing for one number, the later one also comes here, since the dispatcher answers
  // only the end that removed the task.
  if (!answer) return {TaskEnded{}, LastError::code(kParamErr)};
  return {TaskEnded{}, answer->leaves};
}

}  // namespace ha::tasks
