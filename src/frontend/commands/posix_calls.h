#pragma once
// Handlers of the POSIX calls by path and of the item information by path: each reads its
// arguments, performs one operation of filemanager/ops/posix_calls.h (or item_info.h) at
// its edge, and converts records and IDs for the client.
#include "frontend/command_args.h"

namespace ha::cmd {

Value lstatPath(VLCoreFileManager& fe, const CommandArgs& a);
Value lstatNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value lchownPath(VLCoreFileManager& fe, const CommandArgs& a);
Value lchownNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value linkPath(VLCoreFileManager& fe, const CommandArgs& a);
Value linkNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value chmodPath(VLCoreFileManager& fe, const CommandArgs& a);
Value chmodNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value chflagsPath(VLCoreFileManager& fe, const CommandArgs& a);
Value chflagsNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value statfsPath(VLCoreFileManager& fe, const CommandArgs& a);
Value statfsNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value urlFromPath(VLCoreFileManager& fe, const CommandArgs& a);
Value documentKindStringAtPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
