#pragma once
// Handlers of the reference commands: references to paths, file specifications, URLs and
// display names and back (filemanager/ops/references.h, ops/item_info.h). A reference that
// goes back in a result set is 80 bytes also on failure: all zero then.
#include "frontend/command_args.h"

namespace ha::cmd {

Value getFSSpecFromFSRef(VLCoreFileManager& fe, const CommandArgs& a);
Value pathFromFSRef(VLCoreFileManager& fe, const CommandArgs& a);
Value createNSPathFromFSRef(VLCoreFileManager& fe, const CommandArgs& a);
Value convertPathToFSRef(VLCoreFileManager& fe, const CommandArgs& a);
Value convertNSPathToFSRef(VLCoreFileManager& fe, const CommandArgs& a);
Value convertUnicodeNameToFSRef(VLCoreFileManager& fe, const CommandArgs& a);
Value compareFSRef(VLCoreFileManager& fe, const CommandArgs& a);
Value extractURLFromFSRef(VLCoreFileManager& fe, const CommandArgs& a);
Value extractDisplayNameStrFromFSRef(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
