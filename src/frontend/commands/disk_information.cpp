/*
 * Reads a volume's detailed information and switches ownership permissions on a volume on or off.
 * Each handler passes the volume as an optional string, so a missing name reaches the operation as
 * missing and not as empty text.
 */
#include "frontend/commands/disk_information.h"
#include "frontend/commands/replies.h"

#include "filemanager/ops/disk_information.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/volume_permissions.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {

CommandReply getDetailedDiskInformation(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto volume = a.optionalString(0);
  auto read = ops::perform(*fe.fileManager(), "getDetailedDiskInformation:", {ops::auditResult(volume)},
                           ops::getDetailedDiskInformation, volume);
  // The dictionary is moved into the reply as the operation left it, with no test here for a
  // failed read.
  return {std::move(read.value.dictionary), read.leaves};
}

CommandReply enablePermissionsOnVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto volume = a.optionalString(0);
  // The operation's code is the whole answer, cast to a 32-bit signed number to fix its width for
  // the client.
  return replyOf(ops::perform(*fe.fileManager(), "enablePermissionsOnVolume:", {ops::auditResult(volume)},
                              ops::enablePermissionsOnVolume, volume),
                 [](auto code) { return Value(int32_t(code)); });
}

CommandReply disablePermissionsOnVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  // Takes the same argument and answers the same kind of code as the enabling call; only the
  // operation and its audit name differ.
  const auto volume = a.optionalString(0);
  return replyOf(ops::perform(*fe.fileManager(), "disablePermissionsOnVolume:", {ops::auditResult(volume)},
                              ops::disablePermissionsOnVolume, volume),
                 [](auto code) { return Value(int32_t(code)); });
}

}  // namespace ha::cmd
