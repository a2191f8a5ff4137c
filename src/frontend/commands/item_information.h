#pragma once
// Handlers of the item-information commands by reference (filemanager/ops/item_info.h):
// kinds and the basic item information record in the client's form.
#include "frontend/command_args.h"

namespace ha::cmd {

Value getFileKindStrForExtension(VLCoreFileManager& fe, const CommandArgs& a);
Value LSCopyBasicItemInfoForFSRef(VLCoreFileManager& fe, const CommandArgs& a);
Value LSCopyKindStringForRef(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
