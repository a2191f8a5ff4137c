#pragma once
// Handlers of the preparations of a synchronisation target: folder chains, lifting a
// folder's protections, and hidden temporary names for copies.
#include "frontend/command_args.h"

namespace ha::cmd {

Value constructPath(VLCoreFileManager& fe, const CommandArgs& a);
Value prepareToSyncToNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value determineTempFileForCopyFromNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value determineTempFileForCopyFromNSPathCounter(VLCoreFileManager& fe, const CommandArgs& a);
Value elevateParentPermsToWritableAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
