#pragma once
// Handlers of collected information (filemanager/ops/collected_info.h,
// ops/folder_collection.h, ops/collection_applier.h): the session is the mapping delegate,
// so records travel in the client's form with the client's owner IDs (a threaded
// collection keeps the session's form and mapping as they were when it started). Entries
// whose name cannot travel as text (not UTF-8) stay in the collections the file side
// passes around and are left out of replies, with one log line per reply.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply collectFileInfoAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply collectFileInfoAtPathAuxData(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply collectContentsOfFolderAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply collectContentsOfFolderAtPathAuxData(VLCoreFileManager& fe, const CommandArgs& a);
// {"8": 10102, "A": ID} while the collection runs; then {"8": code, "B": the array}, and
// the command is disposed of.
CommandReply asyncCollectContentsOfFolderAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply asyncCollectContentsOfFolderAtPathAuxData(VLCoreFileManager& fe, const CommandArgs& a);
// The set "0" the code and, when "2" is YES, "1" the list of failures (empty when none).
CommandReply setFileInfoFromCollection(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
