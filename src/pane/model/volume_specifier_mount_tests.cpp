// Whether and where a specifier's volume is mounted: an APFS group member by member, a
// single volume by its UUID and the disk tool, else by a scan of the mounted volumes that
// may find it at another mount point. The disk tool ("info -plist ID") is run through
// the file manager, so a remote manager answers for its own machine.
#include <strings.h>

#include <chrono>

#include "base/console_log.h"
#include "base/plist.h"
#include "base/string_additions.h"
#include "pane/model/host_delegate.h"
#include "pane/model/specifier_entries.h"
#include "pane/model/volume_specifier.h"
#include "platform/system_paths.h"

namespace ha::pane {
namespace {

bool sameUUID(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && !a->empty() && ::strcasecmp(a->c_str(), b->c_str()) == 0;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<Value> VolumeSpecifier::diskToolInfo(const std::string& id, bool* failed) {
  if (failed) *failed = false;
  auto fm = fileManager();
  if (!fm || id.empty()) return std::nullopt;
  const ShellTaskAnswer answer =
      fm->executeShellTaskWithOutput(SystemPaths::get(SystemPath::DiskTool), {"info", "-plist", id});
  if (answer.status != 0 || !answer.output) return std::nullopt;
  const std::string text = parsablePlist(*answer.output);
  auto info = parsePropertyList(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!info || !info->isDictionary()) {
    // Output that cannot be read: the tool is not asked again until the next connection.
    if (failed) *failed = true;
    return std::nullopt;
  }
  return info;
}

bool VolumeSpecifier::isVolumeMounted(const std::string& id) { return hasText(mountPointForVolume(id)); }

std::optional<std::string> VolumeSpecifier::mountPointForVolume(const std::string& id) {
  auto info = diskToolInfo(id);
  if (!info) return std::nullopt;
  std::string at = textEntry(*info, "MountPoint");
  return at.empty() ? std::nullopt : std::optional<std::string>(std::move(at));
}

// Every member mounted: YES. At the first one that is not, YES only when a data member was
// seen and no system member, and the data volume's group names a mounted system member:
// that member's UUID then stands for the volume.
bool VolumeSpecifier::groupMounted(VolumeFileManager& fm) {
  std::lock_guard stats(statsLock_);
  const Fields f = fields();
  bool sawData = false, sawSystem = false;
  const Value::Array none;
  const Value::Array& members = f.apfsVolumeGroupList && f.apfsVolumeGroupList->isArray() ? f.apfsVolumeGroupList->arrayValue() : none;
  for (const Value& m : members) {
    const std::string at = textEntry(m, "MountPoint"), uuid = textEntry(m, "DiskUUID"), role = textEntry(m, "Role");
    bool mounted = at == "/";
    if (!mounted) {
      std::optional<std::string> read;
      if (!at.empty() && fm.isLocalFileSystem()) read = fm.volumeUUIDAtPath(at);
      mounted = read ? sameUUID(read, uuid) : isVolumeMounted(uuid);
    }
    if (mounted) {
      sawData |= role == "Data";
      sawSystem |= role == "System";
      continue;
    }
    if (sawSystem || !sawData) return false;
    const auto dataAt = mountPointForVolume(dataVolumeID().value_or(""));
    if (!dataAt) return false;
    const Value info = fm.getDetailedDiskInformation(*dataAt);
    if (!info.isDictionary() || info.count() == 0 || !info.find("VolGroupUUID")) return false;
    const Value* list = info.find("VolGroupList");
    if (!list || !list->isArray()) return false;
    for (const Value& e : list->arrayValue()) {
      if (textEntry(e, "Role") != "System") continue;
      if (textEntry(e, "MountPoint").empty()) return false;
      if (systemVolumeID() == f.deviceGUID) updateFields([&](Fields& g) { g.deviceGUID = textEntry(e, "DiskUUID"); });
      refreshDynamicProperties();
      return true;
    }
    return false;
  }
  return true;
}

bool VolumeSpecifier::isMounted() {
  auto fm = fileManager();
  if (!fm || !connected_) return false;
  const auto notMounted = [&] {
    updateFields([](Fields& g) { g.diskImageParentMountedByMe = false; });
    return false;
  };
  Fields f = fields();
  if (f.isAPFSVolume && f.isAPFSGroupedVolume) return groupMounted(*fm) || notMounted();

  bool refreshDevice = false;
  if ((fm->isLocalFileSystem() || fm->isHalvoAgentCompatible()) && f.deviceInfoValid && hasText(f.deviceGUID)) {
    if (fm->isLocalFileSystem() && hasText(f.volumeRootPath) && sameUUID(fm->volumeUUIDAtPath(*f.volumeRootPath), f.deviceGUID))
      return true;
    enum class Disk { Undecided, Elsewhere, NotMounted } disk = Disk::Undecided;
    if (!f.diskUtilFailsOnInfoPlist) {
      bool unreadable = false;
      if (auto info = diskToolInfo(*f.deviceGUID, &unreadable)) {
        const std::string at = textEntry(*info, "MountPoint");
        if (!at.empty() && textEntry(*info, "VolumeName") == f.volumeName.value_or("")) {
          updateFields([&](Fields& g) { g.volumeRootPath = at; });
          return true;
        }
        disk = at.empty() ? Disk::NotMounted : Disk::Elsewhere;
      } else if (unreadable) {
        updateFields([](Fields& g) { g.diskUtilFailsOnInfoPlist = true; });
      }
    }
    if (f.strictVolumeIdentification) {
      if (disk == Disk::NotMounted) return notMounted();
      refreshDevice = disk == Disk::Elsewhere;
    } else {
      refreshDevice = true;
    }
  }

  std::lock_guard check(mountCheckLock_);
  auto self = shared_from_this();
  bool found = false;
  const auto adoptParent = [&](const VolumeSpecifierPtr& from) {
    auto parent = from->fields().diskImageParentVolume;
    if (!parent || fields().diskImageParentVolume) return;
    parent->updateFields([](Fields& g) { g.isDiskImageParentVolume = true; });
    updateFields([&](Fields& g) { g.diskImageParentVolume = parent; });
  };
  f = fields();
  if (hasText(f.volumeRootPath) && connected_) {
    auto here = withPath(*f.volumeRootPath, fm);
    if (here && here->isEqual(self)) {
      adoptParent(here);
      found = true;
    }
  }
  if (!found && connected_) {
    fm->setVolumeScanTimeout(std::max(10.0, hostPrivateNumber("VolumeScanTimeout")));
    for (const auto& path : fm->mountedLocalVolumePaths()) {
      if (!connected_) break;
      auto there = withPath(path, fm);
      if (!there || !there->isEqual(self)) continue;
      updateFields([&](Fields& g) { g.volumeRootPath = there->volumePath(); });
      adoptParent(there);
      if (refreshDevice) {
        updateFields([](Fields& g) { g.deviceInfoValid = false; });
        refreshDynamicProperties();
      }
      found = true;
      break;
    }
  }
  if (!found) {
    updateFields([](Fields& g) {
      g.mountedByMe = false;
      g.lastMountCheck.reset();
    });
    return notMounted();
  }
  updateFields([](Fields& g) { g.lastMountCheck = wallSeconds(); });
  f = fields();
  if ((f.fsOnServer || f.fsOnRemovableMedia) && f.volumeRootPath) {
    auto alias = fm->aliasObjectFromNSPath(*f.volumeRootPath);
    updateFields([&](Fields& g) { g.serverAlias = alias; });
  }
  performVolumeOwnershipAssertion();
  return true;
}

bool VolumeSpecifier::isMountedCoalesced() {
  auto fm = fileManager();
  if (!fm || !connected_) return false;
  std::lock_guard check(mountCheckLock_);
  const auto last = fields().lastMountCheck;
  if (last && wallSeconds() - *last <= 1.0) return true;
  if (!isMounted()) return false;
  const Fields f = fields();
  if (!f.fsOnServer || !connected_ || !hostPrivateFlag("VolumeSpecExtMountCheck") || !f.mountCheckPath) return true;
  // A server that stopped answering fails to create the probe; a refusal still proves it is there.
  const std::string folder = *f.mountCheckPath, probe = folder + "/.hs_mountck";
  const bool writable = fm->isWritableFileAtPath(folder);
  for (const auto& p : {folder, folder + "/", probe}) fm->pauseFileSystemObserverForPath(p);
  (void)fm->removeFileAtPath(probe);  // a probe left by an earlier check, if any
  bool answer = true;
  if (connected_) {
    if (fm->createFileAtPath(probe, Bytes(probe.begin(), probe.end()))) {
      (void)fm->removeFileAtPath(probe);  // the creation proved what was asked
      answer = writable;
    } else {
      const int32_t error = fm->lastError();
      answer = !(writable && error != 1 && error != 13 && error != 30);
    }
  }
  for (const auto& p : {probe, folder + "/", folder}) fm->resumeFileSystemObserverForPath(p);
  return answer;
}

}  // namespace ha::pane
