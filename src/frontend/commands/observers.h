#pragma once
// Handlers of the change observers: each reads its arguments and performs one operation of
// filemanager/ops/observers.h at its edge.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply addFileSystemObserverForPathDeep(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply addFileSystemObserverForPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply addDeepFileSystemObserverForPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply testFileSystemObserverChanges(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply clearFileSystemObserverChanges(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply removeFileSystemObserver(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply removeAllFileSystemObservers(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
