/*
 * Describes the disk beneath a mounted volume from two store lookups: the volume's facts, then the
 * stack of devices under its block device. The first must succeed and name a block device, or the
 * answer is an empty dictionary with an error. The second may fail: the volume then counts as
 * neither a disk image nor encrypted. An unknown UUID becomes an empty string, whereas the volume
 * name and the image keys are left out when they do not apply.
 */
#include "filemanager/ops/disk_information.h"

#include <string_view>

#include "base/errors.h"
#include "filemanager/ops/volume_records.h"

namespace ha::ops {
namespace {

// Only ASCII letters change, whatever the locale, which is enough for the hexadecimal digits of a
// UUID.
std::string upperCase(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// The platform's protocol names for the buses the kernel tells.
std::string protocolOfBus(std::string_view bus) {
  static constexpr std::pair<std::string_view, std::string_view> kProtocols[] = {
      {"usb", "USB"},   {"nvme", "PCI-Express"},     {"ata", "SATA"},           {"scsi", "SCSI"},
      {"mmc", "Secure Digital"}, {"virtio", "Virtual Interface"}, {"loop", "Virtual Interface"}};
  for (const auto& [name, protocol] : kProtocols)
    if (bus == name) return std::string(protocol);
  // A bus outside the table still reaches the client by its own name under DABusName; only the
  // protocol stays empty.
  return "";
}

}  // namespace

AuditArg auditResult(const DiskInformation& info) {
  return AuditArg::plain(std::to_string(info.dictionary.dictionaryValue().size()) + " keys");
}

Outcome<DiskInformation> getDetailedDiskInformation(VLFileManager&, macfs::Store& store,
                                          const std::optional<std::string>& volume) {
  const DiskInformation empty{Value::dictionary()};
  if (!volume) return {empty, LastError::code(kDarwinEINVAL)};
  auto facts = store.volumeFacts(*volume);
  if (!facts) return {empty, LastError::code(facts.error())};
  const auto& device = facts->blockDevice;
  if (!device) return {empty, LastError::code(kDarwinEINVAL)};
  const auto stack = store.deviceStack(device->name).value_or(BlockDeviceStack{});
  const bool diskImage = stack.loopDevice.has_value();
  const std::string model = diskImage ? "Disk Image" : device->model;

  Value d = Value::dictionary();
  d.set("DAVolumeUUID", Value(facts->fsUUID ? upperCase(*facts->fsUUID) : std::string()));
  d.set("DAVolumeKind", Value(platformTypeName(facts->fsType)));
  d.set("isAPFS", Value::boolean(false));
  if (auto name = facts->volumeName()) d.set("DAVolumeName", Value(*name));
  d.set("MountPoint", Value(facts->mountPoint));
  d.set("DAMediaUUID", Value(device->partUUID ? upperCase(*device->partUUID) : std::string()));
  d.set("DADeviceModel", Value(model));
  d.set("isDiskImage", Value::boolean(diskImage));
  d.set("DADeviceProtocol", Value(protocolOfBus(device->bus)));
  d.set("DABusName", Value(device->bus));
  d.set("DAMediaBSDName", Value(device->name));
  // For a disk image the model is the fixed text "Disk Image", which never contains "SSD", so
  // there the rotational flag alone decides.
  const bool solidState = device->rotational == false || model.find("SSD") != std::string::npos;
  d.set("isSSD", Value::boolean(solidState));
  d.set("DADeviceVendor", Value(device->vendor));
  d.set("isCoreStorage", Value::boolean(false));
  d.set("isEncrypted", Value::boolean(stack.encrypted));
  // The image step answers only for the mount point itself, as the path was given.
  if (diskImage && stack.backingFile && *volume == facts->mountPoint) {
    d.set("diskImagePath", Value(*stack.backingFile));
    d.set("diskImageEncrypted", Value::boolean(stack.encrypted));
  }
  return {{std::move(d)}, LastError::code(0)};
}

}  // namespace ha::ops
