#pragma once
// Handlers of the item-information commands by reference (filemanager/ops/item_info.h):
// kinds and the basic item information record in the client's form.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply getFileKindStrForExtension(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply LSCopyBasicItemInfoForFSRef(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply LSCopyKindStringForRef(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
