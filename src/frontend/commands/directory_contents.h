#pragma once
// Handlers of the listing, creation and path-representation commands: each reads its
// arguments, performs one operation of filemanager/ops/directory_contents.h,
// item_creation.h, path_representation.h or display_names.h at its edge and returns what
// the table packs.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply directoryContentsAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply extendedDirectoryContentsAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply extendedDirectoryContentsAtPathShowInvisibles(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply subpathsAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply createDirectoryAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply contentsAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply createFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply pathContentOfSymbolicLinkAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply createSymbolicLinkAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply fileSystemAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply fileSystemRepresentationWithPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply stringWithFileSystemRepresentation(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply componentsToDisplayForPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
