#pragma once
// Handlers of the path commands: each reads its arguments, performs one operation of
// filemanager/ops/paths.h at its edge and returns what the command table packs.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply fileExistsAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply fileExistsAtPathIsDirectory(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply fileExistsAtPathIsDirectoryIsSymbolicLink(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply changeFileAttributes(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply isReadableFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply isWritableFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply isExecutableFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply isDeletableFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
