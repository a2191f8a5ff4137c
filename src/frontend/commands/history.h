#pragma once
// Handlers of the change-history queries: each reads its arguments and performs one
// operation of filemanager/ops/history.h at its edge.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply createFSQueryForPathDeviceIDAndReferenceEvent(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply createFSQueryForPathDeviceIDReferenceEventAndFlags(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply asyncCreateFSQueryForPathDeviceIDAndReferenceEvent(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply asyncCreateFSQueryForPathDeviceIDReferenceEventAndFlags(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getInfoForFSQuery(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply testFSQueryForChangeAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply testFSQueryForChangeBeneathPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply disposeFSQuery(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply retrieveRawFSQuery(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
