#pragma once
// Handlers of the ZIP archives with metadata: each reads its arguments and performs one
// operation of filemanager/ops/zip_archives.h at its edge, in the client's metadata forms.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply movePathToZIPArchive(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply movePathToZIPArchivePreserveEAs(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply asyncMovePathToZIPArchive(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply asyncMovePathToZIPArchivePreserveEAs(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply extractFileFromZIPArchive(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply asyncExtractFileFromZIPArchive(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
