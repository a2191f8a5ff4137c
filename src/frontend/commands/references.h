#pragma once
// Handlers of the reference commands: references to paths, file specifications, URLs and
// display names and back (filemanager/ops/references.h, ops/item_info.h). A reference that
// goes back in a result set is 80 bytes also on failure: all zero then.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply getFSSpecFromFSRef(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply pathFromFSRef(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply createNSPathFromFSRef(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply convertPathToFSRef(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply convertNSPathToFSRef(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply convertUnicodeNameToFSRef(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply compareFSRef(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply extractURLFromFSRef(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply extractDisplayNameStrFromFSRef(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
