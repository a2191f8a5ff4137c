#pragma once
// Handlers of the access-control-list commands: each performs one operation of
// filemanager/ops/access_control_lists.h at its edge; list texts travel with the client's
// user and group IDs, names and UUIDs (the session's mapper rewrites them both ways).
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply doesAccessControlListExistsAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getAccessControlListAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setAccessControlListAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply removeAccessControlListAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getACLAsStringAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setACLFromStringAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
