/*
 * Declares functions of one signature, which take the session and the request's arguments and
 * return the reply. The group down to getForkSize works on item references and fork numbers, the
 * second on paths and long descriptors. A number obtained from an open handler is what the later
 * position, size, read, write and close calls expect as their first argument.
 */
#pragma once
// Handlers of the fork commands: forks by reference number (filemanager/ops/forks.h) and
// files by path with their descriptors (filemanager/ops/file_io.h). Reads are capped at the
// session's command buffer size; a write count larger than the data sent is refused.
#include "frontend/command_args.h"

namespace ha::cmd {

// The client sends the returned iterator back to get the next fork; missing iterator data starts
// from zeros.
CommandReply iterateForksInFile(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply createForkInFile(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply openResourceForkInFile(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply openForkInFile(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply allocateFork(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setForkPosition(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply readDataFromFork(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply asyncWriteFork(VLCoreFileManager& fe, const CommandArgs& a);
// Answers an array of code and bytes moved, also when the write is refused, whereas asyncWriteFork
// answers a single number or nil.
CommandReply writeDataToFork(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setForkSize(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply closeFork(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getDataForkName(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getResourceForkName(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply designateForkForStreamedIO(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply writeStreamedForkFromBuffer(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getForkPosition(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getForkSize(VLCoreFileManager& fe, const CommandArgs& a);

CommandReply openForkInFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setFileIOPosition(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getFileIOPosition(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply allocateFileIO(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply readDataFromFileIO(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply writeDataToFileIO(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply closeFileIO(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setFileIOSize(VLCoreFileManager& fe, const CommandArgs& a);
// Answers an array of three: code, data fork and resource fork.
CommandReply createFileAtPathOpeningForks(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply createForkInFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
