/*
 * Declares the handlers that tell whether an item exists and is a package, and the icon requests,
 * of which just iconForComputer can return bytes.
 */
#pragma once
// Handlers of the package and icon commands.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply fileExistsAtPathIsPackage(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply isFilePackageAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply iconForFile(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply iconForFileType(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply iconForComputer(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
