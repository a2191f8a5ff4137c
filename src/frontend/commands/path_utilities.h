/*
 * Declares handlers whose replies come in three shapes: a boolean for locking, a path or nil for
 * resolved paths and temporary items, and a two-element array for free names.
 */
#pragma once
// Handlers of the path utilities: locking, normalising and resolving paths, free names, and
// temporary items.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply unlockFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply lockFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply standardizePath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply resolveSymlinksInNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply resolveSymlinksInNSPathAndCreateFolder(VLCoreFileManager& fe, const CommandArgs& a);
// Arguments in order: name, folder, maximum length, extension flag, suffix seed.
CommandReply uniqueFileName(VLCoreFileManager& fe, const CommandArgs& a);
// As uniqueFileName, but without the extension flag.
CommandReply locateFolderName(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply makeTempDirectory(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply makeTempFile(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply makeInvisibleTempDirectory(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply makeInvisibleTempFile(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
