#pragma once
// Handlers of the link, copy, move and remove commands by path, and of the deletion by
// reference: each performs one operation of filemanager/ops/link_copy_move.h or removal.h
// at its edge. The handler argument of these operations is always nil from the client.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply linkPathToPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply copyPathToPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply movePathToPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply removeFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply asyncRemoveFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply deleteObject(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply asyncDeleteObject(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
