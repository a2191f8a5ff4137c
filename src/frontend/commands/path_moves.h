#pragma once
// Handlers of the copy, move, rename and trash commands by path for the client (with the
// Finder comment): each performs one operation of filemanager/ops/path_moves.h,
// path_rename.h or trash.h at its edge.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply copyPathPreservingComments(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply asyncCopyPathPreservingComments(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply movePathPreservingComments(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply asyncMovePathPreservingComments(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply renamePath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply moveFilesToTrash(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
