#pragma once
// Handlers of the preparations of a synchronisation target: folder chains, lifting a
// folder's protections, and hidden temporary names for copies.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply constructPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply prepareToSyncToNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply determineTempFileForCopyFromNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply determineTempFileForCopyFromNSPathCounter(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply elevateParentPermsToWritableAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
