#pragma once
// Volumes as the client's platform describes them: which volume holds an item (more of
// this family, the volume records by reference number and by path, comes with the volume
// commands). Codes are the classic 16-bit ones.
#include <cstdint>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/item.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

struct VolumeRefResult {
  int16_t code = 0;
  int16_t volume = 0;  // the volume reference number; 0 unless the look-up succeeded
};
AuditArg auditResult(const VolumeRefResult& r);

// getVolumeContainingFSRef:result:. The catalog call of the reference with only the volume
// asked for: -50 for the null reference, the reference's code when it names nothing.
Outcome<VolumeRefResult> getVolumeContainingFSRef(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& ref);

}  // namespace ha::ops
