// Mounting a specifier's volume again (disk images through the image tool, removable and
// server volumes through their alias, devices by UUID with an unlock first when they are
// encrypted), unmounting it with escalation, and applying its ownership assertion. Disk
// work is the file manager's (disk commands by identifier), so a remote manager mounts on
// its own machine.
#include <chrono>
#include <thread>

#include "base/console_log.h"
#include "base/notification_center.h"
#include "filemanager/ops/disk_commands.h"
#include "pane/model/local_volume_file_manager.h"
#include "pane/model/specifier_entries.h"
#include "pane/model/volume_specifier.h"

namespace ha::pane {
namespace {

// The first limits one wait for a volume to appear; the second covers the longer loop that retries
// mounts inside an opened container.
constexpr double kMountWaitSeconds = 10, kUnlockMountSeconds = 30;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

std::mutex& clockMutex() {
  static std::mutex m;  // static: guards the process-wide clock below
  return m;
}

std::function<double()>& installedClock() {
  static std::function<double()> clock;
  return clock;
}

}  // namespace

double VolumeSpecifier::modelClock() {
  std::function<double()> clock;
  {
    // The clock is copied under the lock and called after its release, so an installed clock may
    // itself call setModelClock without deadlock.
    std::lock_guard l(clockMutex());
    clock = installedClock();
  }
  if (clock) return clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

// Callers read a code of 0 as success. The passphrase is only a view, so the caller's string has
// to outlive the call.
int32_t disk(VolumeFileManager& fm, DiskCommandKind kind, const std::string& id, std::string_view passphrase = {}) {
  return fm.runDiskCommand(DiskCommand{kind, id, passphrase});
}

bool isAPFSGroup(const VolumeSpecifierFields& f) { return f.isAPFSVolume && f.isAPFSGroupedVolume; }

}  // namespace

void VolumeSpecifier::setModelClock(std::function<double()> clock) {
  std::lock_guard l(clockMutex());
  installedClock() = std::move(clock);
}

void VolumeSpecifier::setMountedByMe(bool on) {
  updateFields([on](Fields& f) { f.mountedByMe = on; });
}

// Tests before looking at the time, so even a limit of 0 gets one test. The sleep is real time but
// the limit is counted on modelClock, so an installed clock has to advance for the wait to end.
bool VolumeSpecifier::waitUntilMounted(double seconds) {
  const double start = modelClock();
  while (!isMounted()) {
    if (modelClock() - start > seconds) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

bool VolumeSpecifier::mount() {
  auto fm = fileManager();
  if (!fm || !connected_) return false;
  // Returns before the mark is set, so a volume somebody else mounted is not claimed here; the
  // mark is what lets unmountPass use force.
  if (isMounted()) return true;
  std::lock_guard mounting(volumeMountLock());
  const Fields f = fields();
  bool ok = false;
  if (f.isDiskImage) {
    ok = mountDiskImage(fm);
  } else if (f.fsOnRemovableMedia) {
    // The alias is resolved for its side effect, mounting the volume; the path is dropped and
    // isMounted gives the verdict.
    if (f.serverAlias) fm->getNSPathFromAliasObject(*f.serverAlias, false);
    ok = isMounted();
    if (!ok && f.serverAlias && fm->isExternalManager() && fm->isLocalFileSystem()) {
      LocalVolumeFileManager().getNSPathFromAliasObject(*f.serverAlias, false);
      ok = isMounted();
    }
  } else if (f.fsOnServer) {
    if (f.serverAlias) fm->getNSPathFromAliasObject(*f.serverAlias, true);
    ok = isMounted();
  } else {
    ok = mountDevice(*fm);
  }
  // The assertion's result is dropped: a volume whose ownership setting could not be applied still
  // counts as mounted.
  if (ok) {
    setMountedByMe(true);
    refreshDynamicProperties();
    performVolumeOwnershipAssertion();
  }
  return ok;
}

// The image file to attach: its alias resolved (noting whether that mounted the volume
// holding it), else the recorded path.
std::optional<std::string> VolumeSpecifier::diskImageToAttach(const std::shared_ptr<VolumeFileManager>& fm) {
  const Fields f = fields();
  std::optional<std::string> path;
  bool parentByMe = false;
  if (f.diskImageAlias) {
    const auto parent = f.diskImageParentVolume;
    // Has to be asked before the alias is resolved, which can mount the parent; asked later, a
    // parent mounted by this call would seem to have been there already.
    const bool parentWasMounted = parent && parent->isMounted();
    path = fm->getNSPathFromAliasObject(*f.diskImageAlias, false);
    if (!path && fm->isLocalFileSystem() && fm->isHalvoAgentCompatible())
      path = LocalVolumeFileManager().getNSPathFromAliasObject(*f.diskImageAlias, false);
    if (path && !fm->fileExistsAtPath(*path).exists) path.reset();
    parentByMe = parent && !parentWasMounted && path && parent->isMounted();
  }
  // Written even without an alias, so no mark lingers from an earlier mount. Parent absent before,
  // alias leading to an existing file, parent mounted after: true, and unmount() later takes the
  // parent down too. A parent mounted beforehand gives false.
  updateFields([&](Fields& g) { g.diskImageParentMountedByMe = parentByMe; });
  // The recorded path is returned unchecked and may be absent, so callers test for the file before
  // attaching.
  return path ? path : f.diskImagePath;
}

// The image tool always honours owners: "-owners on" is never asked for (it refuses it).
std::vector<std::string> VolumeSpecifier::diskImageArguments() const {
  std::vector<std::string> arguments{"-noverify"};
  if (fields().diskImageMountOptionHidden) arguments.push_back("-nobrowse");
  return arguments;
}

bool VolumeSpecifier::mountDiskImage(const std::shared_ptr<VolumeFileManager>& fm) {
  const auto path = diskImageToAttach(fm);
  const Fields f = fields();
  bool ok = false;
  // Attaching is not enough: isMounted has to confirm that this volume came up, since an image may
  // hold a different one.
  if (path && fm->fileExistsAtPath(*path).exists)
    ok = fm->mountDMGAtPath(*path, f.diskImageMountOptionPassword.value_or(""), diskImageArguments()) && isMounted();
  if (!ok) {
    logError("Failed to mount disk image at path: %s", path ? path->c_str() : "(null)");
    logError("Recorded path: %s", f.diskImagePath.value_or("(null)").c_str());
    logError("Recorded parent volume: %s",
             f.diskImageParentVolume ? f.diskImageParentVolume->volumePath().value_or("(null)").c_str() : "(null)");
    logError("Recorded image alias: %s", f.diskImageAlias ? (std::to_string(f.diskImageAlias->size()) + " bytes").c_str() : "(null)");
  }
  return ok;
}

bool VolumeSpecifier::mountDevice(VolumeFileManager& fm) {
  const Fields f = fields();
  if (!f.deviceInfoValid || !hasText(f.deviceGUID)) return false;
  const std::string& volume = *f.deviceGUID;
  const std::string media = f.mediaGUID.value_or("");
  const std::string password = f.deviceMountOptionPassword.value_or("");
  using K = DiskCommandKind;
  // An encrypted volume with no recorded password skips this block and gets the plain Mount
  // commands further down.
  if (f.isFileVaultEncrypted && !password.empty()) {
    if (f.isAPFSVolume && !f.isAPFSGroupedVolume) {
      if (disk(fm, K::Unlock, volume, password) != 0) return false;
      return waitUntilMounted(kMountWaitSeconds);
    }
    if (isAPFSGroup(f)) {
      const auto ids = prioritizedAPFSGroupdVolumeIDs();
      if (ids.empty() || disk(fm, K::Unlock, ids[0], password) != 0) return false;
      const double start = modelClock();
      // Waits for the unlocked member alone, because isMounted would judge the whole group while
      // the others have not been mounted yet.
      while (!isVolumeMounted(ids[0])) {
        if (modelClock() - start > kMountWaitSeconds) return false;
        std::this_thread::sleep_for(kPollInterval);
      }
      bool another = false;
      // The |= does not short-circuit, so each remaining member gets its Mount even after one
      // succeeds. One success is enough here, unlike in the unencrypted group below.
      for (size_t i = 1; i < ids.size(); ++i) another |= disk(fm, K::Mount, ids[i]) == 0;
      return another && waitUntilMounted(kMountWaitSeconds);
    }
    // An encrypted container (LUKS) holding the volume: open it, then mount what it holds.
    if (disk(fm, K::Unlock, media, password) == 0) {
      const double start = modelClock();
      bool mounted = false;
      // Sleeping first gives the opened container time to present its volume. Each round tries the
      // volume, then the container's id; the codes do not end the loop, only isMounted or the time
      // limit does.
      do {
        std::this_thread::sleep_for(kPollInterval);
        if (disk(fm, K::Mount, volume) != 0) disk(fm, K::Mount, media);
        mounted = isMounted();
      } while (!mounted && modelClock() - start <= kUnlockMountSeconds);
      return mounted;
    }
    if (disk(fm, K::Mount, volume) != 0 && (media.empty() || disk(fm, K::Mount, media) != 0)) return false;
    return waitUntilMounted(kMountWaitSeconds);
  }
  if (isAPFSGroup(f)) {
    bool failed = false, any = false;
    for (const auto& id : prioritizedAPFSGroupdVolumeIDs()) {
      const bool ok = disk(fm, K::Mount, id) == 0;
      failed |= !ok;
      any |= ok;
    }
    // One refused member fails the group: codes 0 and 1 set both any and failed, so the result is
    // false although the first member was mounted. An empty id list leaves any false and fails
    // too.
    if (failed || !any) return false;
    return waitUntilMounted(kMountWaitSeconds);
  }
  if (disk(fm, K::Mount, volume) != 0) return false;
  return waitUntilMounted(kMountWaitSeconds);
}

// Takes effect only while unmount() posts its request: unmount() clears the flag, posts, then
// reads it, so an earlier call is forgotten.
void VolumeSpecifier::disallowUnmount() {
  updateFields([](Fields& f) { f.disallowUnmount = true; });
}

// Makes one attempt and ignores the command codes, since the isMounted callback tells whether it
// worked. Force is used only on volumes marked as mounted by this specifier; for others a forceful
// pass acts like a gentle one.
void VolumeSpecifier::unmountPass(VolumeFileManager& fm, bool forceful, bool& usedManager) {
  const Fields f = fields();
  using K = DiskCommandKind;
  const std::string volume = f.deviceGUID.value_or("");
  if (!f.deviceInfoValid || volume.empty() || f.fsOnServer) {
    fm.unmountVolumeAtPath(f.volumeRootPath.value_or(""), f.fsOnServer);
    usedManager = true;
  } else if (f.isFileVaultEncrypted && hasText(f.mediaGUID) && !f.isAPFSVolume) {
    if (forceful && f.mountedByMe) disk(fm, K::ForceUnmount, volume);
    disk(fm, K::Eject, volume);
  } else if (forceful && f.mountedByMe) {
    if (isAPFSGroup(f)) {
      for (const auto& id : prioritizedAPFSGroupdVolumeIDs()) disk(fm, K::ForceUnmount, id);
    } else {
      disk(fm, K::ForceUnmount, volume);
    }
  } else if (f.isDiskImage && !f.isAPFSVolume) {
    disk(fm, K::Eject, volume);
  } else if (f.isDiskImage) {
    // An APFS image is ejected by its physical stores, which no volume here has.
  } else if (isAPFSGroup(f)) {
    for (const auto& id : prioritizedAPFSGroupdVolumeIDs()) disk(fm, K::Unmount, id);
  } else {
    disk(fm, K::Unmount, volume);
  }
}

void VolumeSpecifier::unmount() {
  auto fm = fileManager();
  if (!fm || isBootVolume() || !fm->supportsVolumeMounting()) return;
  updateFields([](Fields& f) { f.disallowUnmount = false; });
  NotificationCenter::defaultCenter().post(kDismountRequestNotification, this);
  if (fields().disallowUnmount) return;
  // This copy has to predate the passes: isMounted clears diskImageParentMountedByMe once the
  // volume is gone, so reading the live field afterwards would leave the parent mounted.
  const Fields f = fields();
  unmountInProgress_ = true;
  if (f.volumeRootPath) fm->removeFileSystemObserverRootedByPath(*f.volumeRootPath);
  bool usedManager = false;
  const auto passes = ops::runUnmountPasses([this] { return isMounted(); },
                                            [&](bool forceful) { unmountPass(*fm, forceful, usedManager); }, modelClock);
  // Last resort by path, skipped if a pass already went that way. A gentle pass over an APFS image
  // issues no command, so such an image can depend on this call.
  if (passes.stillMounted && !usedManager) fm->unmountVolumeAtPath(volumePath().value_or(""), f.fsOnServer);
  // The parent holds the image file, so it goes only after this volume is gone. The call recurses,
  // undoing nested images from the inside out.
  if (f.diskImageParentMountedByMe && f.diskImageParentVolume && !isMounted()) f.diskImageParentVolume->unmount();
  unmountInProgress_ = false;
}

// Returns 0 only if the state read back matches the request, -1 if it does not or there is no
// manager, else the first failing code. Group members handled before a failure keep their new
// setting.
int32_t VolumeSpecifier::setPermissionsIgnored(bool ignore) {
  auto fm = fileManager();
  if (!fm) return -1;
  const Fields f = fields();
  std::vector<std::string> paths;
  if (isAPFSGroup(f)) {
    for (const auto& id : prioritizedAPFSGroupdVolumeIDs())
      if (auto at = mountPointForVolume(id)) paths.push_back(*at);
  } else {
    paths.push_back(f.volumeRootPath.value_or(""));
  }
  for (const auto& path : paths) {
    const int32_t code = ignore ? fm->disablePermissionsOnVolume(path) : fm->enablePermissionsOnVolume(path);
    if (code != 0) return code;
  }
  refreshDynamicProperties();
  return arePermissionsIgnored() == ignore ? 0 : -1;
}

// Compares the current state first, so a volume that is already right is not changed. False also
// means that there was nothing to assert.
bool VolumeSpecifier::performVolumeOwnershipAssertion() {
  if (!assertOwnershipOnVolume()) return false;
  if (assertIgnoreOwnershipOnVolume()) return arePermissionsIgnored() || setPermissionsIgnored(true) == 0;
  if (assertRespectOwnershipOnVolume()) return !arePermissionsIgnored() || setPermissionsIgnored(false) == 0;
  return false;
}

}  // namespace ha::pane
