#pragma once
// Handlers of volume snapshots and disk images (filemanager/ops/snapshots.h,
// disk_images.h). These operations write no audit lines: each handler runs its operation
// and leaves its code as the last error.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply doesVolumeSupportSnapshots(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply listSnapshotsForVolume(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply createSnapshotForVolume(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply deleteSnapshotForVolume(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply mountSnapshotForVolume(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply unmountAndDestroySnapshotForVolume(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply mountDMGAtPathWithPasswordAdditionalArguments(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
