#pragma once
// Handlers of the change observers: each reads its arguments and performs one operation of
// filemanager/ops/observers.h at its edge.
#include "frontend/command_args.h"

namespace ha::cmd {

Value addFileSystemObserverForPathDeep(VLCoreFileManager& fe, const CommandArgs& a);
Value addFileSystemObserverForPath(VLCoreFileManager& fe, const CommandArgs& a);
Value addDeepFileSystemObserverForPath(VLCoreFileManager& fe, const CommandArgs& a);
Value testFileSystemObserverChanges(VLCoreFileManager& fe, const CommandArgs& a);
Value clearFileSystemObserverChanges(VLCoreFileManager& fe, const CommandArgs& a);
Value removeFileSystemObserver(VLCoreFileManager& fe, const CommandArgs& a);
Value removeAllFileSystemObservers(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
