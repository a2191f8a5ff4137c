// Facts about the device holding a specifier's volume: its path, the partition scheme of
// the whole disk (the disk tool's "ParentWholeDisk", then that disk's "Content"), and the
// members of an APFS volume group in the order they are mounted.
#include "pane/model/specifier_entries.h"
#include "pane/model/volume_specifier.h"

namespace ha::pane {
namespace {

// Answers questions about the device behind a volume and the members of its APFS group. The device
// path and partition scheme are looked up on first use and cached in the fields, the scheme
// building on the path. The group questions work on the member list left by the fact collection
// and fall back to the volume's own GUID when it is not grouped.
const Value::Array& groupMembers(const VolumeSpecifierFields& f) {
  static const Value::Array none;
  return f.apfsVolumeGroupList && f.apfsVolumeGroupList->isArray() ? f.apfsVolumeGroupList->arrayValue() : none;
}

// An ungrouped volume answers with its own GUID for either role. In a group the first member with
// the role wins, and nullopt means none has it.
std::optional<std::string> memberWithRole(const VolumeSpecifierFields& f, std::string_view role) {
  if (!f.isAPFSGroupedVolume) return f.deviceGUID;
  for (const Value& m : groupMembers(f))
    if (textEntry(m, "Role") == role) return textEntry(m, "DiskUUID");
  return std::nullopt;
}

}  // namespace

// Only a found path is cached; after a failure the next call asks the manager again.
std::optional<std::string> VolumeSpecifier::devicePath() {
  std::lock_guard stats(statsLock_);
  if (auto known = fields().devicePath) return known;
  auto fm = fileManager();
  if (!fm) return std::nullopt;
  const Fields f = fields();
  const VolumeParmsAnswer parms = fm->getParmsForVolumeAtPath(f.volumeRootPath.value_or(f.instancePath));
  if (parms.code != 0 || !parms.devicePath) return std::nullopt;
  updateFields([&](Fields& g) { g.devicePath = parms.devicePath; });
  return parms.devicePath;
}

std::string VolumeSpecifier::devicePartitionScheme() {
  if (auto cached = fields().devicePartitionScheme) return *cached;
  if (!isMounted()) {
    // Not cached, so the scheme is looked up properly once the volume is mounted.
    return fields().deviceLastKnownPartitionScheme.value_or(volumeModelText("NON_APPLICABLE"));
  }
  std::optional<std::string> scheme;
  if (auto path = devicePath(); path && path->starts_with("/dev/")) {
    if (auto device = diskToolInfo(*path)) {
      // Two questions are needed, as a partition names only its disk: /dev/disk3s1 leads to disk3,
      // whose content may be GUID_partition_scheme.
      const std::string whole = textEntry(*device, "ParentWholeDisk");
      if (auto disk = whole.empty() ? std::nullopt : diskToolInfo(whole)) {
        const std::string content = textEntry(*disk, "Content");
        if (!content.empty()) scheme = content;
      }
    }
  }
  // Taken only after the disk tool has answered, so a slow tool does not hold up a refresh.
  std::lock_guard stats(statsLock_);
  Fields f = fields();
  if (scheme) {
    f.devicePartitionScheme = scheme;
    f.deviceLastKnownPartitionScheme = scheme;
  } else if (!f.devicePartitionScheme) {
    // The fallback is cached as well, until connect() or a changed UUID clears it, but never
    // becomes the last known scheme. A scheme stored meanwhile by another thread is kept.
    f.devicePartitionScheme = volumeModelText("NON_APPLICABLE");
  }
  updateFields([&](Fields& g) {
    g.devicePartitionScheme = f.devicePartitionScheme;
    g.deviceLastKnownPartitionScheme = f.deviceLastKnownPartitionScheme;
  });
  return *f.devicePartitionScheme;
}

std::vector<std::string> VolumeSpecifier::prioritizedAPFSGroupdVolumeIDs() const {
  const Fields f = fields();
  const auto& members = groupMembers(f);
  if (!f.isAPFSGroupedVolume || members.empty()) {
    // Without a device GUID there is nothing to mount or unmount by.
    if (f.deviceGUID && !f.deviceGUID->empty()) return {*f.deviceGUID};
    return {};
  }
  std::vector<std::string> ids;
  // Data members go first, the rest follow in list order: System A, Data B gives B, A.
  for (const Value& m : members)
    if (textEntry(m, "Role") == "Data") ids.push_back(textEntry(m, "DiskUUID"));
  for (const Value& m : members)
    if (textEntry(m, "Role") != "Data") ids.push_back(textEntry(m, "DiskUUID"));
  return ids;
}

std::optional<std::string> VolumeSpecifier::systemVolumeID() const { return memberWithRole(fields(), "System"); }
std::optional<std::string> VolumeSpecifier::dataVolumeID() const { return memberWithRole(fields(), "Data"); }

std::string VolumeSpecifier::volumeDescriptiveName() const {
  const Fields f = fields();
  const std::string name = f.volumeName.value_or("");
  return f.isAPFSGroupedVolume ? name + " " + volumeModelText("VOLUME_GROUP_LABEL") : name;
}

}  // namespace ha::pane
