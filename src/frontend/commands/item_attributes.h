#pragma once
// Handlers of the commands that describe one item by path (its attribute dictionaries, its
// display name, the comparison of two items' content) and of the process's current folder.
#include "frontend/command_args.h"

namespace ha::cmd {

Value fileAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value augmentedFileAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value augmentedAttributesOfDirectoryContentsAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value displayNameAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value contentsEqualAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value currentDirectoryPath(VLCoreFileManager& fe, const CommandArgs& a);
Value changeCurrentDirectoryPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
