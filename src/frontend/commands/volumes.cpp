#include "frontend/commands/volumes.h"

#include "filemanager/ops/edge.h"
#include "filemanager/ops/volumes.h"
#include "frontend/commands/record_arguments.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {

// "0" the code, "1" the volume reference number (0 unless found).
Value getVolumeContainingFSRef(VLCoreFileManager& fe, const CommandArgs& a) {
  auto r = ops::perform(*fe.fileManager(), "getVolumeContainingFSRef:result:", {}, ops::getVolumeContainingFSRef,
                        itemRefArgument(a, 0));
  return Value::array({Value(int32_t(r.code)), Value(r.volume)});
}

}  // namespace ha::cmd
