#pragma once
// Handlers of collected information (filemanager/ops/collected_info.h,
// ops/folder_collection.h, ops/collection_applier.h): the session is the mapping delegate,
// so records travel in the client's form with the client's owner IDs. Entries whose name
// cannot travel as text (not UTF-8) stay in the collections the file side passes around
// and are left out of replies, with one log line per reply.
#include "frontend/command_args.h"

namespace ha::cmd {

Value collectFileInfoAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value collectFileInfoAtPathAuxData(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
