#pragma once
// Handlers of volume snapshots and disk images (filemanager/ops/snapshots.h,
// disk_images.h). These operations write no audit lines: each handler runs its operation
// and leaves its code as the last error.
#include "frontend/command_args.h"

namespace ha::cmd {

Value doesVolumeSupportSnapshots(VLCoreFileManager& fe, const CommandArgs& a);
Value listSnapshotsForVolume(VLCoreFileManager& fe, const CommandArgs& a);
Value createSnapshotForVolume(VLCoreFileManager& fe, const CommandArgs& a);
Value deleteSnapshotForVolume(VLCoreFileManager& fe, const CommandArgs& a);
Value mountSnapshotForVolume(VLCoreFileManager& fe, const CommandArgs& a);
Value unmountAndDestroySnapshotForVolume(VLCoreFileManager& fe, const CommandArgs& a);
Value mountDMGAtPathWithPasswordAdditionalArguments(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
