#pragma once
// Handlers of the tools, scripts and blessing of filemanager/ops/shell_tasks.h: each reads its
// arguments and performs one operation at its edge.
#include "frontend/command_args.h"

namespace ha::cmd {

Value executeShellTaskAtPathWithArgumentsWaitForResult(VLCoreFileManager& fe, const CommandArgs& a);
Value executeShellTaskAtPathWithArgumentsWithOutput(VLCoreFileManager& fe, const CommandArgs& a);
Value asyncExecuteShellTaskWithOutputAtPathWithArguments(VLCoreFileManager& fe, const CommandArgs& a);
Value asyncExecuteShellTaskAtPathWithArguments(VLCoreFileManager& fe, const CommandArgs& a);
Value blessFolderAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value executeAppleScriptAtPathFunctionWithArguments(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
