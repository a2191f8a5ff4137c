#pragma once
// Handlers of the discrete background tasks: each reads its arguments and performs one
// operation of filemanager/tasks/discrete_task_commands.h at its edge.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply probeDiscreteTask(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply endDiscreteTask(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply beginDiscreteCopyItems(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply beginDiscreteDeleteAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply beginDiscreteLoadFromPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply beginDiscreteSaveToPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply beginDiscreteAggregationAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply beginDiscreteZipAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply beginDiscreteUnZipAtPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
