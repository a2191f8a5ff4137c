#pragma once
// Handlers of the path commands: each reads its arguments, performs one operation of
// filemanager/ops/paths.h at its edge and returns what the command table packs.
#include "frontend/command_args.h"

namespace ha::cmd {

Value fileExistsAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value fileExistsAtPathIsDirectory(VLCoreFileManager& fe, const CommandArgs& a);
Value fileExistsAtPathIsDirectoryIsSymbolicLink(VLCoreFileManager& fe, const CommandArgs& a);
Value changeFileAttributes(VLCoreFileManager& fe, const CommandArgs& a);
Value isReadableFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value isWritableFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value isExecutableFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value isDeletableFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
