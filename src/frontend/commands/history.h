#pragma once
// Handlers of the change-history queries: each reads its arguments and performs one
// operation of filemanager/ops/history.h at its edge.
#include "frontend/command_args.h"

namespace ha::cmd {

Value createFSQueryForPathDeviceIDAndReferenceEvent(VLCoreFileManager& fe, const CommandArgs& a);
Value createFSQueryForPathDeviceIDReferenceEventAndFlags(VLCoreFileManager& fe, const CommandArgs& a);
Value asyncCreateFSQueryForPathDeviceIDAndReferenceEvent(VLCoreFileManager& fe, const CommandArgs& a);
Value asyncCreateFSQueryForPathDeviceIDReferenceEventAndFlags(VLCoreFileManager& fe, const CommandArgs& a);
Value getInfoForFSQuery(VLCoreFileManager& fe, const CommandArgs& a);
Value testFSQueryForChangeAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value testFSQueryForChangeBeneathPath(VLCoreFileManager& fe, const CommandArgs& a);
Value disposeFSQuery(VLCoreFileManager& fe, const CommandArgs& a);
Value retrieveRawFSQuery(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
