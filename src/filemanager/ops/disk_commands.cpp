/*
 * Runs the mount, unmount, eject and unlock commands of the platform layer and turns their errors
 * into the Darwin code that is both answered and left. The reason for a failed mount, eject or
 * unlock goes to the log where the code alone would not tell it. The loop that escalates an
 * unmount stands apart: it knows no volume and works only through its three callbacks.
 */
#include "filemanager/ops/disk_commands.h"

#include <cerrno>

#include "base/console_log.h"
#include "base/darwin_errno.h"
#include "filemanager/ops/observers.h"
#include "platform/disk_commands.h"
#include "platform/system_paths.h"

namespace ha::ops {
namespace {

constexpr int32_t kDarwinAuthFailed = 80;  // EAUTH: the passphrase was refused

Outcome<int32_t> diskCommandFinished(int32_t code) { return {code, LastError::code(code)}; }

}  // namespace

AuditArg auditResult(const DiskMountResult& r) {
  return AuditArg::plain(std::to_string(r.code) + (r.mountPoint ? " at " + *r.mountPoint : std::string()));
}

Outcome<DiskMountResult> mountVolumeWithUUID(VLFileManager&, macfs::Store&, const std::string& uuid) {
  // The ha:: prefix is needed: without it the name would find this function in ha::ops, not the
  // platform's.
  auto mounted = ha::mountVolumeWithUUID(uuid, SystemPaths::get(SystemPath::VolumesRoot));
  if (!mounted.mountPoint) {
    logError("Cannot mount the volume %s: %s", uuid.c_str(), mounted.why.c_str());
    const int32_t code = darwinErrno(mounted.error);
    return {{code, std::nullopt}, LastError::code(code)};
  }
  return {{0, mounted.mountPoint}, LastError::code(0)};
}

// The observers go before the volume does, and their result is dropped so that a failure there
// cannot stop the unmount.
Outcome<int32_t> forceUnmountVolumeAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path) {
  (void)removeFileSystemObserverRootedByPath(fm, store, path);
  return diskCommandFinished(darwinErrno(unmountMountPoint(path, true)));
}

Outcome<int32_t> ejectDisk(VLFileManager&, macfs::Store&, const std::string& id, bool force) {
  auto done = ha::ejectDisk(id, force);
  if (done.error) logError("Cannot eject %s: %s", id.c_str(), done.why.c_str());
  return diskCommandFinished(darwinErrno(done.error));
}

Outcome<int32_t> unlockEncryptedVolume(VLFileManager&, macfs::Store&, const std::string& id,
                                       std::string_view passphrase) {
  auto r = ha::unlockEncryptedVolume(id, passphrase);
  switch (r.status) {
    case UnlockStatus::Unlocked:
      return diskCommandFinished(0);
    case UnlockStatus::RefusedPassword:
      // This is already a Darwin number, so it must not pass through darwinErrno; Linux has no
      // EAUTH to translate from.
      return diskCommandFinished(kDarwinAuthFailed);
    case UnlockStatus::NotEncrypted:
      return diskCommandFinished(darwinErrno(EINVAL));
    case UnlockStatus::NoSuchDevice:
      return diskCommandFinished(darwinErrno(ENOENT));
    case UnlockStatus::Failed:
      break;
  }
  logError("Cannot unlock %s: %s", id.c_str(), r.why.c_str());
  return diskCommandFinished(darwinErrno(ENODEV));
}

UnmountPasses runUnmountPasses(const std::function<bool()>& isMounted, const std::function<void(bool forceful)>& pass,
                               const std::function<double()>& now) {
  UnmountPasses r;
  const double start = now();
  while ((r.stillMounted = isMounted())) {
    // The loop condition has just refreshed stillMounted, so leaving here reports the state after
    // the forceful pass.
    if (r.forced) break;
    const double elapsed = now() - start;
    // With passes of 6 s, the fourth starts at 18 s after three have run and is forceful. With
    // passes of 20 s, the second starts at 20 s after only one, so the third, at 40 s, is the
    // forceful one.
    r.forced = elapsed > 30 || (elapsed > 15 && r.passes >= 3);
    pass(r.forced);
    ++r.passes;
  }
  return r;
}

}  // namespace ha::ops
