#pragma once
// Handlers of the commands that describe one item by path: its attribute dictionaries, its
// display name, and the comparison of two items' content.
#include "frontend/command_args.h"

namespace ha::cmd {

Value fileAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value augmentedFileAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value displayNameAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value contentsEqualAtPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
