#pragma once
// Handlers of the pinned temporary files (filemanager/ops/pinned_files.h).
#include "frontend/command_args.h"

namespace ha::cmd {

Value pinTempFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value unpinTempFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value deleteAllPinnedTempFiles(VLCoreFileManager& fe, const CommandArgs& a);
Value clearAllPinnedTempFiles(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
