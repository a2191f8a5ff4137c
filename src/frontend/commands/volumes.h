#pragma once
// Handlers of the volume commands (filemanager/ops/volumes.h).
#include "frontend/command_args.h"

namespace ha::cmd {

Value getVolumeContainingFSRef(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
