#pragma once
// Handlers of the disk information and of the ownership setting of volumes
// (filemanager/ops/disk_information.h, volume_permissions.h).
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply getDetailedDiskInformation(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply enablePermissionsOnVolume(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply disablePermissionsOnVolume(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
