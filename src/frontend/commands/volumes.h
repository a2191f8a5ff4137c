/*
 * Declares the handlers that answer the volume commands, all of one shape: session object and
 * request arguments in, reply out. A volume is named by a 16-bit reference number or by a path,
 * and the lookups of URL, parameters and information exist for both. The two information lookups
 * use different keys, so one cannot stand in for the other.
 */
#pragma once
// Handlers of the volume commands (filemanager/ops/volumes.h, volume_records.h,
// server_mounts.h, local_volumes.h).
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply getVolumeContainingFSRef(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply unmountVolumeAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply fileSystemFormatStringForNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply mountedLocalVolumePaths(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply noteFileSystemChanged(VLCoreFileManager& fe, const CommandArgs& a);
// A nil value means a failed lookup or a volume without a URL.
CommandReply getURLForVolume(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getInfoForVolume(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getParmsForVolume(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getMountInfoSizeForVolume(VLCoreFileManager& fe, const CommandArgs& a);
// Performs the size query alone.
CommandReply getMountInfoForVolume(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply mountVolumeWithURL(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getParmsAndDevicePathForVolume(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getParmsForVolumeAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getInfoForVolumeAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getURLForServerVolumeAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getParmsAndDevicePathForVolumeAtPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
