/*
 * Keeps a list of snapshots in memory and mirrors it to a property list, so that snapshots left by
 * one run can be destroyed by the next. Loading happens once, at creation, and what it finds is
 * destroyed straight away; destruction of the tracker does the same with what is left then. A
 * volume and identifier together name one record, and adding the pair again replaces it. One
 * recursive mutex guards the list, as public methods call each other while holding it.
 */
#include "filemanager/snapshot_tracker.h"

#include <unistd.h>

#include <algorithm>

#include "base/console_log.h"
#include "base/plist.h"
#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/ops/snapshots.h"

namespace {

const char* const kName = "ID";
const char* const kVolume = "VOL";
const char* const kMountPoint = "MNT";

// A missing or non-string entry reads as empty: without an identifier the record is dropped on
// loading, without a mount point the unmounting step is skipped.
std::string stringEntry(const ha::Value& entry, const char* key) {
  const ha::Value* v = entry.find(key);
  return v && v->isString() ? v->stringValue() : std::string();
}

bool destroyThroughManager(VLFileManager& manager, const VLSnapshotRecord& record) {
  // A failed unmount-and-destroy is not final: the plain deletion below is still tried and gives
  // the answer.
  if (!record.mountPoint.empty() &&
      ha::ops::unmountAndDestroySnapshot(manager, record.volume, record.identifier, record.mountPoint))
    return true;
  return ha::ops::deleteSnapshot(manager, record.volume, record.identifier);
}

}  // namespace

VLSnapshotTracker::VLSnapshotTracker(std::string storePath, Destroyer destroyer, SharedManager shared)
    : storePath_(std::move(storePath)),
      destroyer_(destroyer ? std::move(destroyer) : Destroyer(destroyThroughManager)),
      shared_(shared ? std::move(shared) : SharedManager([] { return VLFileManager::sharedFileManager(); })) {}

std::unique_ptr<VLSnapshotTracker> VLSnapshotTracker::initWithDataStore(std::string storePath, Destroyer destroyer,
                                                                        SharedManager shared) {
  std::unique_ptr<VLSnapshotTracker> tracker(
      new VLSnapshotTracker(std::move(storePath), std::move(destroyer), std::move(shared)));
  tracker->loadDataStore();
  if (tracker->count() > 0) tracker->destroyAllSnapshots();
  return tracker;
}

VLSnapshotTracker::~VLSnapshotTracker() { destroyAllSnapshots(); }

void VLSnapshotTracker::loadDataStore() {
  std::string why;
  auto stored = ha::readPropertyListFile(storePath_, &why);
  if (!stored) {
    // A store that does not exist yet is normal and stays silent; only one that is there but
    // cannot be read is logged.
    if (::access(storePath_.c_str(), F_OK) == 0) ha::logError("Exception while loading snaphot refs: %s", why.c_str());
    return;
  }
  if (!stored->isArray()) {
    ha::logError("Exception while loading snaphot refs: %s", "the store holds no array");
    return;
  }
  std::lock_guard<std::recursive_mutex> g(mutex_);
  for (const ha::Value& entry : stored->arrayValue()) {
    if (!entry.isDictionary()) continue;
    // The owner stays empty, since the store cannot hold one; such records are destroyed through
    // the shared manager.
    VLSnapshotRecord record{stringEntry(entry, kName), stringEntry(entry, kVolume), stringEntry(entry, kMountPoint), {}};
    if (record.identifier.empty()) continue;
    std::erase_if(records_, [&](const VLSnapshotRecord& r) {
      return r.volume == record.volume && r.identifier == record.identifier;
    });
    records_.push_back(std::move(record));
  }
}

// Rewrites the whole store from the list. It takes no lock itself, so callers must hold the mutex.
void VLSnapshotTracker::saveDataStore() {
  ha::Value::Array entries;
  for (const VLSnapshotRecord& record : records_) {
    entries.push_back(ha::Value::dictionary({{kName, ha::Value(record.identifier)},
                                             {kVolume, ha::Value(record.volume)},
                                             {kMountPoint, ha::Value(record.mountPoint)}}));
  }
  if (!ha::writePropertyListFile(storePath_, ha::Value(std::move(entries)), ha::PlistFormat::XML))
    ha::logError("Exception while loading snaphot refs: cannot write %s", storePath_.c_str());
}

void VLSnapshotTracker::addSnapshotNamed(const std::string& name, const std::string& volume,
                                         const std::string& mountPoint, std::weak_ptr<VLFileManager> owner) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  std::erase_if(records_, [&](const VLSnapshotRecord& r) { return r.volume == volume && r.identifier == name; });
  records_.push_back({name, volume, mountPoint, std::move(owner)});
  saveDataStore();
}

// Takes the volume first, whereas addSnapshotNamed takes the name first; both are strings, so the
// compiler does not catch a swap.
void VLSnapshotTracker::removeSnapshotNamed(const std::string& volume, const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (std::erase_if(records_, [&](const VLSnapshotRecord& r) { return r.volume == volume && r.identifier == name; }))
    saveDataStore();
}

// Only forgets the records; no snapshot is destroyed. The pairs are collected first because each
// removal changes the list being walked.
void VLSnapshotTracker::removeSnapshotsFromOwner(const VLFileManager* owner) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  std::vector<std::pair<std::string, std::string>> owned;
  for (const auto& r : records_) {
    auto live = r.owner.lock();
    if (live && live.get() == owner) owned.emplace_back(r.volume, r.identifier);
  }
  for (const auto& [volume, name] : owned) removeSnapshotNamed(volume, name);
}

void VLSnapshotTracker::destroyAllSnapshots() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (records_.empty()) return;
  // Walks a copy, as the loop erases from the list and appends to it. With A destroyed and B
  // failing, the list ends as B alone and is saved once.
  const std::vector<VLSnapshotRecord> walk = records_;
  bool destroyedAny = false;
  for (const VLSnapshotRecord& record : walk) {
    std::erase_if(records_, [&](const VLSnapshotRecord& r) {
      return r.volume == record.volume && r.identifier == record.identifier;
    });
    ha::logError("Deleting residual snapshot: %s from %s", record.identifier.c_str(), record.volume.c_str());
    std::shared_ptr<VLFileManager> manager = record.owner.lock();
    if (!manager) manager = shared_();
    if (manager && destroyer_(*manager, record)) {
      destroyedAny = true;
      continue;
    }
    ha::logError("Snapshot deletion failed! Will retry later.");
    records_.push_back(record);
  }
  // When every deletion failed, the records are all back in the list and the store still names
  // them, so no write is needed.
  if (destroyedAny) saveDataStore();
}

size_t VLSnapshotTracker::count() const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  return records_.size();
}

// Returns a copy, which the caller can read without the lock while the list changes.
std::vector<VLSnapshotRecord> VLSnapshotTracker::records() const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  return records_;
}
