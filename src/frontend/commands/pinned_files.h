#pragma once
// Handlers of the pinned temporary files (filemanager/ops/pinned_files.h).
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply pinTempFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply unpinTempFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply deleteAllPinnedTempFiles(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply clearAllPinnedTempFiles(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
