#pragma once
// Handlers of the link, copy, move and remove commands by path, and of the deletion by
// reference: each performs one operation of filemanager/ops/link_copy_move.h or removal.h
// at its edge. The handler argument of these operations is always nil from the client.
#include "frontend/command_args.h"

namespace ha::cmd {

Value linkPathToPath(VLCoreFileManager& fe, const CommandArgs& a);
Value copyPathToPath(VLCoreFileManager& fe, const CommandArgs& a);
Value movePathToPath(VLCoreFileManager& fe, const CommandArgs& a);
Value removeFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value asyncRemoveFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value deleteObject(VLCoreFileManager& fe, const CommandArgs& a);
Value asyncDeleteObject(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
