#pragma once
// Handlers of the fork commands: forks by reference number (filemanager/ops/forks.h) and
// files by path with their descriptors (filemanager/ops/file_io.h). Reads are capped at the
// session's command buffer size; a write count larger than the data sent is refused.
#include "frontend/command_args.h"

namespace ha::cmd {

Value iterateForksInFile(VLCoreFileManager& fe, const CommandArgs& a);
Value createForkInFile(VLCoreFileManager& fe, const CommandArgs& a);
Value openResourceForkInFile(VLCoreFileManager& fe, const CommandArgs& a);
Value openForkInFile(VLCoreFileManager& fe, const CommandArgs& a);
Value allocateFork(VLCoreFileManager& fe, const CommandArgs& a);
Value setForkPosition(VLCoreFileManager& fe, const CommandArgs& a);
Value readDataFromFork(VLCoreFileManager& fe, const CommandArgs& a);
Value asyncWriteFork(VLCoreFileManager& fe, const CommandArgs& a);
Value writeDataToFork(VLCoreFileManager& fe, const CommandArgs& a);
Value setForkSize(VLCoreFileManager& fe, const CommandArgs& a);
Value closeFork(VLCoreFileManager& fe, const CommandArgs& a);
Value getDataForkName(VLCoreFileManager& fe, const CommandArgs& a);
Value getResourceForkName(VLCoreFileManager& fe, const CommandArgs& a);
Value designateForkForStreamedIO(VLCoreFileManager& fe, const CommandArgs& a);
Value writeStreamedForkFromBuffer(VLCoreFileManager& fe, const CommandArgs& a);
Value getForkPosition(VLCoreFileManager& fe, const CommandArgs& a);
Value getForkSize(VLCoreFileManager& fe, const CommandArgs& a);

Value openForkInFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value setFileIOPosition(VLCoreFileManager& fe, const CommandArgs& a);
Value getFileIOPosition(VLCoreFileManager& fe, const CommandArgs& a);
Value allocateFileIO(VLCoreFileManager& fe, const CommandArgs& a);
Value readDataFromFileIO(VLCoreFileManager& fe, const CommandArgs& a);
Value writeDataToFileIO(VLCoreFileManager& fe, const CommandArgs& a);
Value closeFileIO(VLCoreFileManager& fe, const CommandArgs& a);
Value setFileIOSize(VLCoreFileManager& fe, const CommandArgs& a);
Value createFileAtPathOpeningForks(VLCoreFileManager& fe, const CommandArgs& a);
Value createForkInFileAtPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
