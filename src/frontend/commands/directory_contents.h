#pragma once
// Handlers of the listing, creation and path-representation commands: each reads its
// arguments, performs one operation of filemanager/ops/directory_contents.h,
// item_creation.h, path_representation.h or display_names.h at its edge and returns what
// the table packs.
#include "frontend/command_args.h"

namespace ha::cmd {

Value directoryContentsAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value extendedDirectoryContentsAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value extendedDirectoryContentsAtPathShowInvisibles(VLCoreFileManager& fe, const CommandArgs& a);
Value subpathsAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value createDirectoryAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value contentsAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value createFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value pathContentOfSymbolicLinkAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value createSymbolicLinkAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value fileSystemAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value fileSystemRepresentationWithPath(VLCoreFileManager& fe, const CommandArgs& a);
Value stringWithFileSystemRepresentation(VLCoreFileManager& fe, const CommandArgs& a);
Value componentsToDisplayForPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
