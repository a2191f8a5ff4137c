#include "frontend/commands/disk_information.h"

#include "filemanager/ops/disk_information.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/volume_permissions.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {

Value getDetailedDiskInformation(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto volume = a.optionalString(0);
  return ops::perform(*fe.fileManager(), "getDetailedDiskInformation:", {ops::auditResult(volume)},
                      ops::getDetailedDiskInformation, volume)
      .dictionary;
}

Value enablePermissionsOnVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto volume = a.optionalString(0);
  return Value(int32_t(ops::perform(*fe.fileManager(), "enablePermissionsOnVolume:", {ops::auditResult(volume)},
                                    ops::enablePermissionsOnVolume, volume)));
}

Value disablePermissionsOnVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto volume = a.optionalString(0);
  return Value(int32_t(ops::perform(*fe.fileManager(), "disablePermissionsOnVolume:", {ops::auditResult(volume)},
                                    ops::disablePermissionsOnVolume, volume)));
}

}  // namespace ha::cmd
