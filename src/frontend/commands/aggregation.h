#pragma once
// Handlers of folder aggregation and of the removal of sockets from a tree: each reads its
// arguments and performs one operation of filemanager/ops/aggregation.h or
// ops/socket_removal.h at its edge.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply aggregateFolder(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply aggregateFolderAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply asyncAggregateFolder(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply removeSocketsFromNSPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
