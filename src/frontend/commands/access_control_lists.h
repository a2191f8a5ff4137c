#pragma once
// Handlers of the access-control-list commands: each performs one operation of
// filemanager/ops/access_control_lists.h at its edge; list texts travel with the client's
// user and group IDs, names and UUIDs (the session's mapper rewrites them both ways).
#include "frontend/command_args.h"

namespace ha::cmd {

Value doesAccessControlListExistsAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value getAccessControlListAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value setAccessControlListAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value removeAccessControlListAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value getACLAsStringAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value setACLFromStringAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
