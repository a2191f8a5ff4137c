#pragma once
// Handlers of the discrete background tasks: each reads its arguments and performs one
// operation of filemanager/tasks/discrete_task_commands.h at its edge.
#include "frontend/command_args.h"

namespace ha::cmd {

Value probeDiscreteTask(VLCoreFileManager& fe, const CommandArgs& a);
Value endDiscreteTask(VLCoreFileManager& fe, const CommandArgs& a);
Value beginDiscreteCopyItems(VLCoreFileManager& fe, const CommandArgs& a);
Value beginDiscreteDeleteAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value beginDiscreteLoadFromPath(VLCoreFileManager& fe, const CommandArgs& a);
Value beginDiscreteSaveToPath(VLCoreFileManager& fe, const CommandArgs& a);
Value beginDiscreteAggregationAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value beginDiscreteZipAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value beginDiscreteUnZipAtPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
