#pragma once
// Folder aggregation: three totals of a folder tree, the latest content modification date
// found (the folder's own when it holds nothing later), the logical sizes of the counted
// files' data and resource forks (resource sizes left out while the manager ignores
// resource forks) and the valence: counted files plus, for every subfolder, its own
// valence plus 1.
//
// Two walkers count differently, on purpose:
//   main       catalog records of each folder's entries, read relative to the folder as a
//              folder iterator reads them; it counts every item that is no folder, alias or
//              symbolic link (FIFOs, sockets and devices count, with their sizes);
//   alternate  (the manager's alternate behaviour 0x1) folders listed by name and each item
//              read by path without following links; it counts regular files that are no
//              alias. Behaviour 0x10 reads each item's status, Finder info and resource fork
//              size instead of the emulated attribute list.
// An alias is a file whose Finder type VLFileManager::isAliasTypeCode accepts or whose
// Finder flags have 0x8000. Both walkers keep their pending folders on a list rather than
// on the call stack, so a tree thousands of levels deep needs no more stack than a flat one;
// subfolders are walked after their folder's items, in order. The folder given is looked up
// once; every folder beneath is held through the one holding it, by name (held_folders.h),
// so no path grows with the depth and only a few descriptors are open at any depth. A
// folder that cannot be held fails the walk with its code and a line in the log.
//
// A threaded command's walk stops with -128 once the client sets the command's "ABORT"
// property (checked before each batch and each subfolder); any walk stops with -128 once
// the manager's abortAggregation is set. The main walk fails with -1304, without retrying,
// when a folder changes while it is read. Totals are given only on success.
#include <cstdint>
#include <optional>
#include <string>

#include "base/threaded_command_record.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

inline constexpr uint64_t kAltAggregateByPath = 0x1;
inline constexpr uint64_t kAltAggregateByStatus = 0x10;

struct AggregateTotals {
  bool ok = false;
  std::optional<double> date;  // seconds since 2001
  uint64_t size = 0;
  uint32_t valence = 0;
};
AuditArg auditResult(const AggregateTotals& t);

// aggregateFolder:forDate:andSize:andValence:asyncCommandID:. `command` is the threaded
// command whose "ABORT" the walk reads (0: none). With alternate behaviour 0x1 the
// alternate walker runs on the folder's path.
Outcome<AggregateTotals> aggregateFolder(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& folder,
                                         CommandID command = 0);
// aggregateFolderAtNSPath:forDate:andSize:andValence:. The main walker on the folder at the
// path (a final link is no folder); with alternate behaviour 0x1 the alternate walker.
Outcome<AggregateTotals> aggregateFolderAtNSPath(VLFileManager& fm, macfs::Store& store,
                                                 const std::optional<std::string>& path);
// altAggregateFolderAtNSPath:forDate:andSize:andValence:asyncCommandID:.
Outcome<AggregateTotals> altAggregateFolderAtNSPath(VLFileManager& fm, macfs::Store& store,
                                                    const std::optional<std::string>& path, CommandID command = 0);

// asyncAggregateFolder:. The null reference leaves -50 and starts
// nothing (0). Otherwise the main walk runs as a threaded command, waited for half the
// short completion delay: what waitForCommandCompletion answers.
Outcome<CommandID> asyncAggregateFolder(VLFileManager& fm, const macfs::ItemRef& folder);
// aggregateFolderThreadedCommand:: the worker, on the folder the reference names. The
// result: {"r": YES, "rDate", "rSize", "rCount"} or {"r": NO}.
ThreadedCommands::Outcome aggregateFolderThreadedCommand(VLFileManager& fm, CommandID command,
                                                         const macfs::ItemRef& folder);

}  // namespace ha::ops
