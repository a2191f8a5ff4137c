#pragma once
// Handlers of the commands that make files and folders with a catalog record: in a folder
// named by reference (filemanager/ops/creation_by_reference.h) or by path
// (filemanager/ops/file_io.h). The record comes in the client's form; its owner and group
// are the client's IDs and are mapped to this machine's here. The "collectedInfo" forms
// answer the new item's collected information in this machine's form
// (filemanager/ops/collected_creation.h).
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply createFileNamedInFolder(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply createFolderNamedInFolder(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply createFileNamedInFolderAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply createFolderNamedInFolderAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply createFileNamedInFolderCollecting(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply createFolderNamedInFolderCollecting(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply createFileNamedInFolderAtPathCollecting(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply createFolderNamedInFolderAtPathCollecting(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
