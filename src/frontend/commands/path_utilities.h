#pragma once
// Handlers of the path-utility commands: locking, normalising and resolving paths, free
// names, and temporary items (filemanager/ops/item_lock.h, path_names.h, unique_names.h,
// temporary_items.h, item_creation.h).
#include "frontend/command_args.h"

namespace ha::cmd {

Value unlockFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value lockFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value standardizePath(VLCoreFileManager& fe, const CommandArgs& a);
Value resolveSymlinksInNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value resolveSymlinksInNSPathAndCreateFolder(VLCoreFileManager& fe, const CommandArgs& a);
Value uniqueFileName(VLCoreFileManager& fe, const CommandArgs& a);
Value locateFolderName(VLCoreFileManager& fe, const CommandArgs& a);
Value makeTempDirectory(VLCoreFileManager& fe, const CommandArgs& a);
Value makeTempFile(VLCoreFileManager& fe, const CommandArgs& a);
Value makeInvisibleTempDirectory(VLCoreFileManager& fe, const CommandArgs& a);
Value makeInvisibleTempFile(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
