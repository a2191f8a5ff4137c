#pragma once
// Handlers of the POSIX calls by path and of the item information by path: each reads its
// arguments, performs one operation of filemanager/ops/posix_calls.h (or item_info.h) at
// its edge, and converts records and IDs for the client.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply lstatPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply lstatNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply lchownPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply lchownNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply linkPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply linkNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply chmodPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply chmodNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply chflagsPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply chflagsNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply statfsPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply statfsNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply urlFromPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply documentKindStringAtPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
