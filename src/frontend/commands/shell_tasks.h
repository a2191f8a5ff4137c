#pragma once
// Handlers of the tools, scripts and blessing of filemanager/ops/shell_tasks.h: each reads its
// arguments and performs one operation at its edge.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply executeShellTaskAtPathWithArgumentsWaitForResult(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply executeShellTaskAtPathWithArgumentsWithOutput(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply asyncExecuteShellTaskWithOutputAtPathWithArguments(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply asyncExecuteShellTaskAtPathWithArguments(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply blessFolderAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply executeAppleScriptAtPathFunctionWithArguments(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
