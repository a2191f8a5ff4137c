#pragma once
// Handlers of the copies with copy parameters (by reference and by path, synchronous and
// threaded): the client's options dictionary becomes the record, one copy of
// filemanager/copy/copy_with_params.h runs, and the record or the command's properties come
// back as the client's result or status dictionary (frontend/copy_param_dictionaries.h).
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply copyFSObject(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply asyncCopyFSObject(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply copyObjectAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply asyncCopyObjectAtPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
