#pragma once
// The discrete-task operations of a file manager, as the client's commands ask for them:
// each begins, probes or ends a task of the manager's dispatcher and says the last error
// it leaves (ops/outcome.h), so ops::perform can run it at the edge.
//
// A probe or end of a number that names no task (never given, or ended) answers nothing
// and leaves -50: leaving the previous command's code, often 0, would tell the client of a
// delete that its task "finished without error". Copy, zip and unzip are no kinds of this
// manager: their begins answer nothing and leave the last error as it was.
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"
#include "filemanager/tasks/discrete_task_kinds.h"

namespace ha::tasks {

// The number of a task begun, or none.
struct TaskNumber {
  std::optional<int64_t> number;
};
AuditArg auditResult(const TaskNumber& n);
// A probe's progress dictionary, or none.
struct ProbeReply {
  std::optional<Value> reply;
};
AuditArg auditResult(const ProbeReply& r);
struct TaskEnded {};
AuditArg auditResult(const TaskEnded&);

// Begins a task of `kind` (discrete_task_kinds.h) with the command's request and initial
// arguments (a dictionary, or none). Leaves 0 with the number; -2085 when no task could be
// made; the task's error code when it would not start.
ops::Outcome<TaskNumber> beginDiscreteTask(VLFileManager& fm, macfs::Store& store, std::string_view kind,
                                           const DiscreteTaskRequest& request, const Value* arguments);

// beginDiscreteDeleteAtPath:ofItems:withArguments:.
ops::Outcome<TaskNumber> beginDiscreteDeleteAtPath(VLFileManager& fm, macfs::Store& store,
                                                   const std::optional<std::string>& path, const Value* items,
                                                   const Value* arguments);
// beginDiscreteLoadFromPath:ofItems:withArguments: (tasks/load_task.h).
ops::Outcome<TaskNumber> beginDiscreteLoadFromPath(VLFileManager& fm, macfs::Store& store,
                                                   const std::optional<std::string>& path, const Value* items,
                                                   const Value* arguments);
// beginDiscreteSaveToPath:withArguments: (tasks/save_task.h).
ops::Outcome<TaskNumber> beginDiscreteSaveToPath(VLFileManager& fm, macfs::Store& store,
                                                 const std::optional<std::string>& path, const Value* arguments);
// beginDiscreteAggregationAtPath:ofItems:withArguments: (tasks/aggregate_task.h).
ops::Outcome<TaskNumber> beginDiscreteAggregationAtPath(VLFileManager& fm, macfs::Store& store,
                                                        const std::optional<std::string>& path, const Value* items,
                                                        const Value* arguments);
// beginDiscreteCopyItems:atPath:toPath:withArguments:, beginDiscreteZipAtPath:ofItems:inArchive:
// withArguments:, beginDiscreteUnZipAtPath:ofArchives:withArguments:. Not offered.
ops::Outcome<TaskNumber> beginUnofferedDiscreteTask(VLFileManager& fm, macfs::Store& store);

// probeDiscreteTask:withArguments:. The task's reply; leaves the code of the task's error
// (0 without one).
ops::Outcome<ProbeReply> probeDiscreteTask(VLFileManager& fm, macfs::Store& store, const Value* number,
                                           const Value* arguments);
// endDiscreteTask:. Cancels a running task and forgets it; leaves the code of its error
// (3072 for a task cancelled here).
ops::Outcome<TaskEnded> endDiscreteTask(VLFileManager& fm, macfs::Store& store, const Value* number);

// Whether the copy engine must stream copies of this manager's items through its tasks
// (never for a session's own manager).
inline bool requiresStreamedFileIO(const VLFileManager& fm) { return fm.requiresStreamedFileIO(); }

}  // namespace ha::tasks
