#pragma once
// Handlers of the volume commands (filemanager/ops/volumes.h, volume_records.h,
// server_mounts.h, local_volumes.h).
#include "frontend/command_args.h"

namespace ha::cmd {

Value getVolumeContainingFSRef(VLCoreFileManager& fe, const CommandArgs& a);
Value unmountVolumeAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value fileSystemFormatStringForNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value mountedLocalVolumePaths(VLCoreFileManager& fe, const CommandArgs& a);
Value noteFileSystemChanged(VLCoreFileManager& fe, const CommandArgs& a);
Value getURLForVolume(VLCoreFileManager& fe, const CommandArgs& a);
Value getInfoForVolume(VLCoreFileManager& fe, const CommandArgs& a);
Value getParmsForVolume(VLCoreFileManager& fe, const CommandArgs& a);
Value getMountInfoSizeForVolume(VLCoreFileManager& fe, const CommandArgs& a);
Value getMountInfoForVolume(VLCoreFileManager& fe, const CommandArgs& a);
Value mountVolumeWithURL(VLCoreFileManager& fe, const CommandArgs& a);
Value getParmsAndDevicePathForVolume(VLCoreFileManager& fe, const CommandArgs& a);
Value getParmsForVolumeAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value getInfoForVolumeAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value getURLForServerVolumeAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value getParmsAndDevicePathForVolumeAtPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
