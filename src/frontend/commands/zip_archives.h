#pragma once
// Handlers of the ZIP archives with metadata: each reads its arguments and performs one
// operation of filemanager/ops/zip_archives.h at its edge, in the client's metadata forms.
#include "frontend/command_args.h"

namespace ha::cmd {

Value movePathToZIPArchive(VLCoreFileManager& fe, const CommandArgs& a);
Value movePathToZIPArchivePreserveEAs(VLCoreFileManager& fe, const CommandArgs& a);
Value asyncMovePathToZIPArchive(VLCoreFileManager& fe, const CommandArgs& a);
Value asyncMovePathToZIPArchivePreserveEAs(VLCoreFileManager& fe, const CommandArgs& a);
Value extractFileFromZIPArchive(VLCoreFileManager& fe, const CommandArgs& a);
Value asyncExtractFileFromZIPArchive(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
