/*
 * Picks the mounts that count as volumes, probes them one by one and returns the paths of those
 * that answered in time. mountedLocalVolumePathsProbedBy builds the exclusions, then asks
 * LocalVolumeProbes about each path still wanted; a path that does not pass joins the exclusions,
 * and the final filter drops it. Each probe runs on a detached thread that reports through a
 * record shared under one mutex. The listing waits for that record and not for the thread, so it
 * can give up at the deadline while the probe goes on.
 */
#include "filemanager/ops/local_volumes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/console_log.h"
#include "base/errors.h"
#include "filemanager/ops/collected_info.h"
#include "filemanager/ops/path_names.h"
#include "filemanager/ops/volume_records.h"
#include "filemanager/ops/volumes.h"
#include "platform/volume_facts.h"

namespace ha::ops {
namespace {

bool mountPointBeneath(const std::string& path, std::string_view folder) {
  // The character after the prefix must be a slash: "/run" covers "/run/lock" but not "/runner".
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

bool mountHasOption(const std::string& options, const std::string& wanted) {
  size_t start = 0;
  while (start <= options.size()) {
    // Whole options are compared, so "subvol=/@" does not match "subvol=/@home". With no further
    // comma the end is the string's size, and the next start, size + 1, ends the loop.
    const size_t end = std::min(options.find(',', start), options.size());
    if (options.compare(start, end - start, wanted) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::vector<std::string> volumePathStrings(const Value& list) {
  std::vector<std::string> out;
  if (!list.isArray()) return out;
  for (const auto& v : list.arrayValue())
    if (v.isString()) out.push_back(v.stringValue());
  return out;
}

bool listHolds(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Listings run one after the other; a probe never takes this lock.
std::mutex& listingMutex() {
  static std::mutex m;  // static: every manager's listings share the process's probes
  return m;
}

}  // namespace

bool isListedVolume(const macfs::MountEntry& m) {
  if (volumeTypeKind(m.fsType) == VolumeTypeKind::Pseudo) return false;
  for (std::string_view hidden : {"/proc", "/sys", "/dev"})
    if (mountPointBeneath(m.mountPoint, hidden)) return false;
  // Removable media are mounted beneath /run/media; nothing else beneath /run is a volume.
  // (Mount points as the kernel names them, never under the agent's system root.)
  static const std::string kRun = std::string(1, '/') + "run", kRunMedia = kRun + '/' + "media";
  if (mountPointBeneath(m.mountPoint, kRun) && !mountPointBeneath(m.mountPoint, kRunMedia)) return false;
  // A bind mount of a folder shows part of a volume listed elsewhere; a btrfs subvolume
  // mounted by name is a volume of its own.
  if (m.root != "/" && !(m.fsType == "btrfs" && mountHasOption(m.superOptions + "," + m.mountOptions, "subvol=" + m.root)))
    return false;
  return true;
}

std::vector<std::string> volumeMountPoints(const macfs::MountTable& table) {
  std::vector<std::string> out;
  for (const auto& m : table.entries())
    if (isListedVolume(m)) out.push_back(m.mountPoint);
  return out;
}

// ---- The probe ----

VLCollectLocalVolumeInfoOperation::VLCollectLocalVolumeInfoOperation(std::string volumeMountPath)
    : volumeMountPath_(std::move(volumeMountPath)) {}

void VLCollectLocalVolumeInfoOperation::main() {
  try {
    auto fm = VLFileManager::sharedFileManager();
    auto collected = collectItemAtPath(*fm, fm->store(), volumeMountPath_);
    const auto& info = collected.value;
    int32_t error = collected.leaves.value();
    {
      std::lock_guard lock(mutex_);
      volumeInfo_ = info;
    }
    // Missing information counts as a failure even when the collector left 0, so a final 0 means
    // that each step passed.
    if (!info) {
      if (error == 0) error = kIOErr;
    } else if (!info->reference) {
      error = kParamErr;
    } else {
      auto volume = getVolumeContainingFSRef(*fm, fm->store(), *info->reference).value;
      error = volume.code;
      // The parameter record is read for its code alone; the record itself is dropped.
      if (error == 0) error = getParmsForVolume(*fm, fm->store(), volume.volume).value.code;
    }
    // The code and the completed flag change under one lock, so whoever sees completed() true then
    // reads the final lastError().
    std::lock_guard lock(mutex_);
    lastError_ = error;
    completed_ = true;
  } catch (const std::exception& e) {
    // A probe that fails this way ends never completed: its asker sees it time out.
    logError("Local volume probe of %s failed: %s", volumeMountPath_.c_str(), e.what());
  } catch (...) {
    logError("Local volume probe of %s failed: unknown exception", volumeMountPath_.c_str());
  }
}

int32_t VLCollectLocalVolumeInfoOperation::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}
std::optional<CollectedItem> VLCollectLocalVolumeInfoOperation::volumeInfo() const {
  std::lock_guard lock(mutex_);
  return volumeInfo_;
}
bool VLCollectLocalVolumeInfoOperation::completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

// ---- Probes by mount point ----

LocalVolumeProbes::LocalVolumeProbes(Probe probe, size_t maxHanging) : probe_(std::move(probe)), maxHanging_(maxHanging) {}

size_t LocalVolumeProbes::hangingCount() const {
  std::lock_guard lock(shared_->mutex);
  return size_t(std::count_if(shared_->running.begin(), shared_->running.end(),
                              [](const auto& r) { return r.second->timedOut; }));
}

LocalVolumeProbes::Answer LocalVolumeProbes::probe(const std::string& mountPoint, double timeout) {
  std::unique_lock lock(shared_->mutex);
  // Looking up a mount point without a probe creates an empty slot; hence the null check in the
  // count below and the erase when the limit refuses a new probe.
  auto& slot = shared_->running[mountPoint];
  if (slot && slot->timedOut) return Answer::LeftOut;
  if (!slot) {
    size_t hanging = 0;
    for (const auto& [path, r] : shared_->running) hanging += r && r->timedOut;
    if (hanging >= maxHanging_) {
      shared_->running.erase(mountPoint);
      return Answer::LeftOut;
    }
    slot = std::make_shared<Running>();
    // The thread owns copies of the shared state, its record and the probe function, so it may
    // outlive both the asker's wait and this object.
    std::thread([shared = shared_, running = slot, probe = probe_, mountPoint] {
      int32_t error = kIOErr;
      // An exception leaving the thread would end the process; caught here, it leaves the preset
      // kIOErr as the answer.
      try {
        error = probe(mountPoint);
      } catch (const std::exception& e) {
        logError("Volume probe of %s failed: %s", mountPoint.c_str(), e.what());
      } catch (...) {
        logError("Volume probe of %s failed: unknown exception", mountPoint.c_str());
      }
      std::lock_guard lock(shared->mutex);
      running->error = error;
      running->finished = true;
      // Once the entry is gone the volume can be probed afresh, even after a timeout. The
      // comparison makes sure that a probe removes its own record and no other.
      if (auto it = shared->running.find(mountPoint); it != shared->running.end() && it->second == running)
        shared->running.erase(it);
      running->done.notify_all();
    }).detach();
  }
  // A counted copy is needed because the wait releases the lock and the ending probe erases the
  // map entry, which would leave `slot` dangling.
  auto running = slot;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(timeout, 0.0));
  // The predicate is tested once more at the deadline, so a record is marked timed out only while
  // its probe is unfinished. From then on later askers get LeftOut at once, until the probe ends.
  if (!running->done.wait_until(lock, deadline, [&] { return running->finished; })) {
    running->timedOut = true;
    return Answer::TimedOut;
  }
  return running->error == 0 ? Answer::Passed : Answer::Failed;
}

LocalVolumeProbes& sharedLocalVolumeProbes() {
  // Allocated once and never deleted, so no destructor runs at exit while detached probes may
  // still be working.
  static auto* probes = new LocalVolumeProbes([](const std::string& mountPoint) {
    VLCollectLocalVolumeInfoOperation probe(mountPoint);
    probe.main();
    return probe.completed() ? probe.lastError() : int32_t(kIOErr);
  });
  return *probes;
}

// ---- The listing ----

AuditArg auditResult(const VolumePaths& v) {
  return AuditArg::plain(v.paths ? std::to_string(v.paths->size()) + " volumes" : "(null)");
}

Outcome<VolumePaths> mountedLocalVolumePaths(VLFileManager& fm, macfs::Store& store) {
  return mountedLocalVolumePathsProbedBy(fm, store, sharedLocalVolumeProbes());
}

Outcome<VolumePaths> mountedLocalVolumePathsProbedBy(VLFileManager& fm, macfs::Store& store,
                                                     LocalVolumeProbes& probes) {
  std::lock_guard lock(listingMutex());
  try {
    const auto settings = fm.settings();
    std::vector<std::string> exclusions{"/Network", "/net", "/home", "/automount/Servers"};
    for (auto& p : volumePathStrings(settings->additionalVolumeBlacklist)) exclusions.push_back(std::move(p));
    if (auto temporary = fm.temporaryVolumeBlacklist())
      exclusions.insert(exclusions.end(), temporary->begin(), temporary->end());
    const std::vector<std::string> allowList = volumePathStrings(settings->additionalVolumeWhitelist);

    std::vector<std::string> volumes;
    for (const auto& mountPoint : volumeMountPoints(store.mountTable())) {
      // A mount point that gets no standardized path is dropped; the exclusions and the allow-list
      // are compared with the standardized form.
      auto standardized = standardizePath(fm, store, mountPoint).value;
      if (standardized) volumes.push_back(*standardized);
    }
    // Compares whole paths: excluding "/net" leaves "/net/share" wanted. The exclusions are
    // captured by reference, so a path added during the probing is refused by later calls, the
    // final filter's included.
    auto wanted = [&](const std::string& path) {
      return !listHolds(exclusions, path) && (allowList.empty() || listHolds(allowList, path));
    };
    // The waits add up, since each probe is awaited before the next is asked for: three volumes
    // that hang under a limit of 2 seconds hold the listing for about 6.
    for (const auto& path : volumes) {
      if (!wanted(path)) continue;
      const auto answer = probes.probe(path, settings->volumeScanTimeout);
      if (answer == LocalVolumeProbes::Answer::Passed) continue;
      exclusions.push_back(path);
      // A volume left out without a new probe gives no fresh result, so it is excluded from this
      // listing only and its temporary exclusion is not renewed.
      if (answer != LocalVolumeProbes::Answer::LeftOut) fm.addToTemporaryVolumeBlacklist(path);
    }
    // Two mounts may standardize to the same path; the first position is kept.
    std::vector<std::string> result;
    for (const auto& path : volumes)
      if (wanted(path) && !listHolds(result, path)) result.push_back(path);
    return {VolumePaths{std::move(result)}, LastError::code(0)};
  } catch (const std::exception& e) {
    logError("Exception: %s raised in mountedLocalVolumePaths, reason: %s", "std::exception", e.what());
    // Holds no list at all, which tells a failed listing from one that found no volumes; the last
    // error is 0 in both cases.
    return {VolumePaths{}, LastError::code(0)};
  }
}

}  // namespace ha::ops
