#pragma once
// Handlers of the package and icon commands.
#include "frontend/command_args.h"

namespace ha::cmd {

Value fileExistsAtPathIsPackage(VLCoreFileManager& fe, const CommandArgs& a);
Value isFilePackageAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value iconForFile(VLCoreFileManager& fe, const CommandArgs& a);
Value iconForFileType(VLCoreFileManager& fe, const CommandArgs& a);
Value iconForComputer(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
