#pragma once
// Handlers of folder aggregation and of the removal of sockets from a tree: each reads its
// arguments and performs one operation of filemanager/ops/aggregation.h or
// ops/socket_removal.h at its edge.
#include "frontend/command_args.h"

namespace ha::cmd {

Value aggregateFolder(VLCoreFileManager& fe, const CommandArgs& a);
Value aggregateFolderAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value asyncAggregateFolder(VLCoreFileManager& fe, const CommandArgs& a);
Value removeSocketsFromNSPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
