/*
 * Reads facts out of nested storage dictionaries. Most readers name a level and a key and leave
 * the type checks to `textAt` or `deviceIDsOf`, so malformed input gives nothing instead of
 * failing. The sibling functions build new dictionaries of the same shape as their input, which
 * lets the other APFS readers work on the results. All functions are stateless.
 */
#include "pane/model/storage_details.h"

#include "base/string_additions.h"

namespace ha::pane {
namespace {

// The dictionary at `key` of `details`; null when missing or of another type.
const Value* level(const Value& details, std::string_view key) {
  // The pointer returned refers into `details` and is valid only as long as that dictionary lives
  // unchanged.
  if (!details.isDictionary()) return nullptr;
  const Value* v = details.find(key);
  return v && v->isDictionary() ? v : nullptr;
}

std::optional<std::string> textAt(const Value& details, std::string_view levelKey, std::string_view key) {
  const Value* l = level(details, levelKey);
  if (!l) return std::nullopt;
  const Value* v = l->find(key);
  if (!v || !v->isString()) return std::nullopt;
  // An empty text counts as present and is returned as such.
  return v->stringValue();
}

// The "DeviceIdentifier" of each dictionary of the list at `key`, those without one skipped.
std::optional<std::vector<std::string>> deviceIDsOf(const Value& details, std::string_view key) {
  if (!details.isDictionary()) return std::nullopt;
  const Value* list = details.find(key);
  if (!list || !list->isArray()) return std::nullopt;
  std::vector<std::string> ids;
  for (const Value& entry : list->arrayValue()) {
    // Skipped entries leave no gap, so a position in the result need not match the position in the
    // list.
    const Value* id = entry.isDictionary() ? entry.find("DeviceIdentifier") : nullptr;
    if (id && id->isString()) ids.push_back(id->stringValue());
  }
  return ids;
}

}  // namespace

namespace core_storage {

std::optional<std::string> logicalVolumeID(const Value& d) { return textAt(d, "LV", "CoreStorageUUID"); }
std::optional<std::string> logicalVolumeName(const Value& d) {
  return textAt(d, "LV", "CoreStorageLogicalVolumeName");
}
std::optional<std::string> logicalVolumeDeviceID(const Value& d) { return textAt(d, "LV", "DeviceIdentifier"); }
// Volume, family and group keep their identifier under the same key; the level alone tells them
// apart.
std::optional<std::string> logicalVolumeFamilyID(const Value& d) { return textAt(d, "LVF", "CoreStorageUUID"); }
std::optional<std::string> logicalVolumeGroupID(const Value& d) { return textAt(d, "LVG", "CoreStorageUUID"); }
std::optional<std::vector<std::string>> physicalVolumeDeviceIDs(const Value& d) { return deviceIDsOf(d, "PVS"); }

}  // namespace core_storage

namespace apfs {

std::optional<std::string> containerID(const Value& d) { return textAt(d, "Container", "APFSContainerUUID"); }
std::optional<std::string> containerLogicalDeviceID(const Value& d) {
  return textAt(d, "Container", "ContainerReference");
}
std::optional<std::string> volumeID(const Value& d) { return textAt(d, "Volume", "APFSVolumeUUID"); }
std::optional<std::string> volumeDeviceID(const Value& d) { return textAt(d, "Volume", "DeviceIdentifier"); }
std::optional<std::string> volumeName(const Value& d) { return textAt(d, "Volume", "Name"); }

std::optional<std::string> volumeRole(const Value& d) {
  const Value* volume = level(d, "Volume");
  const Value* roles = volume ? volume->find("Roles") : nullptr;
  if (!roles || !roles->isArray() || roles->arrayValue().empty()) return std::nullopt;
  std::string joined;
  for (const Value& role : roles->arrayValue()) {
    // The comma depends on text already joined. An entry that is not text adds an empty part:
    // "System", 5, "Data" gives "System,,Data", while 5, "Data" gives just "Data".
    if (!joined.empty()) joined += ",";
    joined += role.isString() ? role.stringValue() : std::string();
  }
  return joined;
}

bool volumeIsEncrypted(const Value& d) {
  const Value* volume = level(d, "Volume");
  const Value* encrypted = volume ? volume->find("Encryption") : nullptr;
  // A missing volume level or key reads as not encrypted.
  return encrypted && encrypted->boolValue();
}

std::optional<std::vector<std::string>> physicalStoreDeviceIDs(const Value& d) { return deviceIDsOf(d, "Stores"); }

std::optional<std::vector<Value>> siblingVolumes(const Value& d) {
  const Value* container = level(d, "Container");
  const Value* volumes = container ? container->find("Volumes") : nullptr;
  if (!volumes || !volumes->isArray()) return std::nullopt;
  // `d` is known to be a dictionary here, since `level` found a container in it. "Stores" is
  // passed on without a type check, which `deviceIDsOf` makes when it is read.
  const Value* stores = d.find("Stores");
  std::vector<Value> siblings;
  for (const Value& volume : volumes->arrayValue()) {
    // The container is copied whole, with its "Volumes", so siblingVolumes works on a sibling too.
    // An entry that is not a dictionary still gives a sibling, but the volume readers then find
    // nothing in it.
    Value::Dictionary sibling{{"Container", *container}, {"Volume", volume}};
    if (stores) sibling["Stores"] = *stores;
    siblings.push_back(Value::dictionary(std::move(sibling)));
  }
  return siblings;
}

std::optional<Value> siblingVolumeNamed(const Value& d, const std::string& name) {
  auto siblings = siblingVolumes(d);
  if (!siblings) return std::nullopt;
  for (Value& sibling : *siblings) {
    auto n = volumeName(sibling);
    // Siblings without a name are passed over, and with two equal names the earlier one wins. The
    // given volume itself can be the answer. Moving out is fine because the list is local and ends
    // here.
    if (n && equalIgnoringCase(*n, name)) return std::move(sibling);
  }
  return std::nullopt;
}

}  // namespace apfs
}  // namespace ha::pane
