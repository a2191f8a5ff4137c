#include "filemanager/snapshot_tracker.h"

#include "base/console_log.h"
#include "base/plist.h"
#include "base/value.h"

namespace {
const char* const kIdentifier = "identifier";
const char* const kVolume = "volume";
const char* const kMountPoint = "mountPoint";

std::string stringEntry(const ha::Value& entry, const char* key) {
  const ha::Value* v = entry.find(key);
  return v && v->isString() ? v->stringValue() : std::string();
}
}  // namespace

VLSnapshotTracker::VLSnapshotTracker(std::string storePath, Destroyer destroyer)
    : storePath_(std::move(storePath)), destroyer_(std::move(destroyer)) {}

std::unique_ptr<VLSnapshotTracker> VLSnapshotTracker::initWithDataStore(std::string storePath, Destroyer destroyer) {
  std::unique_ptr<VLSnapshotTracker> tracker(new VLSnapshotTracker(std::move(storePath), std::move(destroyer)));
  tracker->load();
  if (tracker->count() > 0) tracker->destroyAllSnapshots();
  return tracker;
}

void VLSnapshotTracker::load() {
  auto stored = ha::readPropertyListFile(storePath_);
  if (!stored || !stored->isArray()) return;
  std::lock_guard<std::mutex> g(mutex_);
  for (const ha::Value& entry : stored->arrayValue()) {
    if (!entry.isDictionary()) continue;
    VLSnapshotRecord record{stringEntry(entry, kIdentifier), stringEntry(entry, kVolume),
                            stringEntry(entry, kMountPoint)};
    if (!record.identifier.empty()) table_.push_back(std::move(record));
  }
}

void VLSnapshotTracker::addSnapshot(VLSnapshotRecord record) {
  std::lock_guard<std::mutex> g(mutex_);
  table_.push_back(std::move(record));
  save();
}

size_t VLSnapshotTracker::count() const {
  std::lock_guard<std::mutex> g(mutex_);
  return table_.size();
}

void VLSnapshotTracker::destroyAllSnapshots() {
  std::lock_guard<std::mutex> g(mutex_);
  if (table_.empty()) return;
  std::vector<VLSnapshotRecord> kept;
  for (const VLSnapshotRecord& record : table_) {
    ha::logError("Deleting residual snapshot: %s from %s", record.identifier.c_str(), record.volume.c_str());
    // With no file manager to destroy it, this process never made it: nothing to undo.
    if (destroyer_ && !destroyer_(record)) {
      ha::logError("Could not delete residual snapshot: %s", record.identifier.c_str());
      kept.push_back(record);
    }
  }
  table_ = std::move(kept);
  save();
}

bool VLSnapshotTracker::save() const {
  ha::Value::Array entries;
  for (const VLSnapshotRecord& record : table_) {
    entries.push_back(ha::Value::dictionary({{kIdentifier, ha::Value(record.identifier)},
                                             {kVolume, ha::Value(record.volume)},
                                             {kMountPoint, ha::Value(record.mountPoint)}}));
  }
  return ha::writePropertyListFile(storePath_, ha::Value(std::move(entries)), ha::PlistFormat::XML);
}
