#pragma once
// Readers of the two detail dictionaries a volume specifier keeps about what lies beneath
// its volume, by fact instead of key path. A Core Storage dictionary holds "LV" (the logical
// volume), "LVF" (its family), "LVG" (its group) and "PVS" (the group's physical volumes);
// an APFS dictionary holds "Container", "Volume" (inside that container) and "Stores" (the
// container's physical stores). Each reader answers nothing (or false) when a level it
// needs is missing or of another type, and none changes the dictionary.
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

namespace ha::pane::core_storage {

std::optional<std::string> logicalVolumeID(const Value& details);        // LV CoreStorageUUID
std::optional<std::string> logicalVolumeName(const Value& details);      // LV CoreStorageLogicalVolumeName
std::optional<std::string> logicalVolumeDeviceID(const Value& details);  // LV DeviceIdentifier
std::optional<std::string> logicalVolumeFamilyID(const Value& details);  // LVF CoreStorageUUID
std::optional<std::string> logicalVolumeGroupID(const Value& details);   // LVG CoreStorageUUID
// The device identifiers of the physical volumes in order, entries without one skipped;
// nothing without "PVS", an empty list for an empty "PVS".
std::optional<std::vector<std::string>> physicalVolumeDeviceIDs(const Value& details);

}  // namespace ha::pane::core_storage

namespace ha::pane::apfs {

std::optional<std::string> containerID(const Value& details);               // Container APFSContainerUUID
std::optional<std::string> containerLogicalDeviceID(const Value& details);  // Container ContainerReference
std::optional<std::string> volumeID(const Value& details);                  // Volume APFSVolumeUUID
std::optional<std::string> volumeDeviceID(const Value& details);            // Volume DeviceIdentifier
std::optional<std::string> volumeName(const Value& details);                // Volume Name
// The volume's roles joined by ","; nothing when it has none.
std::optional<std::string> volumeRole(const Value& details);
bool volumeIsEncrypted(const Value& details);
// As physicalVolumeDeviceIDs, over "Stores".
std::optional<std::vector<std::string>> physicalStoreDeviceIDs(const Value& details);
// A detail dictionary for each volume of the container, in order, the receiver's own among
// them: the same container and stores, that volume. Nothing without a container or its
// "Volumes"; a dictionary without "Stores" gives siblings without one.
std::optional<std::vector<Value>> siblingVolumes(const Value& details);
// The first sibling whose name equals `name` regardless of case.
std::optional<Value> siblingVolumeNamed(const Value& details, const std::string& name);

}  // namespace ha::pane::apfs
