#pragma once
// Handlers of the commands that describe one item by path (its attribute dictionaries, its
// display name, the comparison of two items' content) and of the process's current folder.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply fileAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply augmentedFileAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply augmentedAttributesOfDirectoryContentsAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply displayNameAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply contentsEqualAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply currentDirectoryPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply changeCurrentDirectoryPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
