#include "filemanager/core/file_manager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "filemanager/observers/file_system_observer.h"
#include "filemanager/tasks/discrete_task_dispatcher.h"
#include "platform/machine_specific.h"

using namespace ha;

namespace {

int32_t gInstanceCounter = 0;  // under globalThreadLock

constexpr uint64_t bit(Capability c) { return uint64_t(1) << unsigned(c); }

// On at creation; the discrete-task flags come from connect().
constexpr uint64_t kInitialCapabilities =
    bit(Capability::supportsFinderTagCollection) | bit(Capability::supportsFinderComments) |
    bit(Capability::supportsNamedAttributes) | bit(Capability::supportsExtendedInfoCollection) |
    bit(Capability::supportsOptionalEAPreservation) | bit(Capability::supportsAliasResolution) |
    bit(Capability::supportsHFSAttributes) | bit(Capability::supportsBSDAttributes) |
    bit(Capability::supportsSmartScan) | bit(Capability::supportsVolumeOwnership) |
    bit(Capability::supportsVolumeMounting) | bit(Capability::supportsZIPArchiving) |
    bit(Capability::supportsResourceForkIgnoring) | bit(Capability::supportsConcurrentReadAhead) |
    bit(Capability::supportsSafeCopy) | bit(Capability::supportsArchiving) | bit(Capability::detectsAPFSEncryption) |
    bit(Capability::supportsSkipAppAggregation) | bit(Capability::supportsAlternateAPIs) |
    bit(Capability::supportsFileBookmarks) |
    (kSnapshotLayerAvailable ? bit(Capability::supportsFileSystemSnapshots) : 0);

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<VLFileManager> VLFileManager::create() { return std::make_shared<VLFileManager>(PassKey{}); }

std::shared_ptr<VLFileManager> VLFileManager::sharedFileManager() {
  // Never destroyed: pool threads may still use it while the process exits.
  static auto* shared = [] {
    auto* p = new std::shared_ptr<VLFileManager>(create());
    (*p)->connect();
    return p;
  }();
  return *shared;
}

std::recursive_mutex& VLFileManager::globalThreadLock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

std::recursive_mutex& VLFileManager::globalAliasResolutionLock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

std::recursive_mutex& VLFileManager::globalDiskArbitrationMutex() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

int32_t VLFileManager::newFileManagerInstanceID() {
  std::lock_guard lock(globalThreadLock());
  return ++gInstanceCounter;
}

std::vector<std::string> VLFileManager::supportedDiscreteTasks() { return {"delete", "load", "save", "aggregate"}; }

bool VLFileManager::isAliasTypeCode(uint32_t code) {
  static constexpr char kCodes[][5] = {"acdp", "addp", "adrp", "alis", "cddr", "drop", "dtpa",
                                       "fapa", "fdrp", "flpy", "fpka", "hdsk", "srvr", "trsh"};
  for (const auto& c : kCodes) {
    uint32_t v =
        uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 | uint8_t(c[3]);
    if (v == code) return true;
  }
  return false;
}

VLFileManager::VLFileManager(PassKey)
    : instanceID_(newFileManagerInstanceID()),
      capabilities_(kInitialCapabilities),
      systemVersion_(VLBMachineSpecific::osVersion()),
      eaExcludeList_{"com.apple.FinderInfo", "com.apple.ResourceFork"},
      observerPool_(std::make_shared<VLFFileSystemObserverPool>()) {
  setCapability(Capability::supportsAPFSOperations, systemVersion_ > 0x10CF);
}

VLFileManager::~VLFileManager() {
  // Running work first: the commands and tasks may still use everything below.
  setSnapshotTracker(nullptr);
  stopThreadedCommandPool();
  std::shared_ptr<VLFileManagerDiscreteTaskDispatcher> dispatcher;
  {
    std::lock_guard lock(monitor_);
    dispatcher = taskDispatcher_;
  }
  if (dispatcher) dispatcher->stopAllTasks();
  removeAllFileSystemObservers();
  // Only the destroying thread's entry can be reached; the others are never read again,
  // since no later instance has this ID.
  forgetLastErrorOfThisThread();
}

void VLFileManager::copySettingsFrom(const VLFileManager& s) {
  defaultUserID_ = s.defaultUserID_.load();
  defaultGroupID_ = s.defaultGroupID_.load();
  directoryServiceAware_ = s.directoryServiceAware_.load();
  serializedDataMode_ = s.serializedDataMode_.load();
  ioCacheFlags_ = s.ioCacheFlags_.load();
  bulkRetrievalCount_ = s.bulkRetrievalCount_.load();
  maxCollectedEADataSize_ = s.maxCollectedEADataSize_.load();
  altAPIBehaviors_ = s.altAPIBehaviors_.load();
  autoCatalogMasks_ = s.autoCatalogMasks_.load();
  ignoreResourceForks_ = s.ignoreResourceForks_.load();
  isMultiSession_ = s.isMultiSession_.load();
  optimalCopyBufferSize_ = s.optimalCopyBufferSize_.load();
  shortAsyncCompletionDelay_ = s.shortAsyncCompletionDelay_.load();
  longAsyncCompletionDelay_ = s.longAsyncCompletionDelay_.load();
  volumeScanTimeout_ = s.volumeScanTimeout_.load();
  readFinderCommentDirectly_ = s.readFinderCommentDirectly_.load();
  abortAggregation_ = s.abortAggregation_.load();
  isConnected_ = s.isConnected_.load();
  capabilities_ = s.capabilities_.load();
  systemVersion_ = s.systemVersion_;
  eaExcludeList_ = s.eaExcludeList_;
  auditFlag_ = s.auditFlag_.load();
  hasAuditThread_ = s.hasAuditThread_.load();
  callDepth_ = s.callDepth_.load();
  {
    std::scoped_lock lock(settingsMutex_, s.settingsMutex_);
    defaultUserPath_ = s.defaultUserPath_;
    directoryServiceDomains_ = s.directoryServiceDomains_;
    additionalVolumeBlacklist_ = s.additionalVolumeBlacklist_;
    additionalVolumeWhitelist_ = s.additionalVolumeWhitelist_;
    temporaryVolumeBlacklist_ = s.temporaryVolumeBlacklist_;
    temporaryVolumeBlacklistStamp_ = s.temporaryVolumeBlacklistStamp_;
    snapshotTracker_ = s.snapshotTracker_;
  }
  {
    std::lock_guard lock(s.threadLock_);
    localUsers_ = s.localUsers_;
    localGroups_ = s.localGroups_;
  }
}

std::shared_ptr<VLFileManager> VLFileManager::copy() const {
  auto copy = create();  // new ID, no last-error key, new locks, empty tables and queues
  copy->copySettingsFrom(*this);
  return copy;
}

bool VLFileManager::connect() {
  if (isConnected_.load()) return true;
  for (const auto& task : supportedDiscreteTasks()) {
    if (task == "copy") setCapability(Capability::supportsCopyDiscreteTask, true);
    if (task == "load") setCapability(Capability::supportsLoadDiscreteTask, true);
    if (task == "save") setCapability(Capability::supportsSaveDiscreteTask, true);
    if (task == "delete") setCapability(Capability::supportsDeleteDiscreteTask, true);
    if (task == "aggregate") setCapability(Capability::supportsAggregateDiscreteTask, true);
    if (task == "zip") setCapability(Capability::supportsZipDiscreteTask, true);
    if (task == "unzip") setCapability(Capability::supportsUnZipDiscreteTask, true);
  }
  isConnected_.store(true);
  return true;
}

void VLFileManager::reclaim() { setAuditEnabled(auditFlag_.load()); }

void VLFileManager::setCapability(Capability c, bool on) {
  if (on)
    capabilities_.fetch_or(bit(c));
  else
    capabilities_.fetch_and(~bit(c));
}

// ---- Settings ----

void VLFileManager::setDefaultUserPath(std::string path) {
  std::lock_guard lock(settingsMutex_);
  defaultUserPath_ = std::move(path);
}

Value VLFileManager::directoryServiceDomains() const {
  std::lock_guard lock(settingsMutex_);
  return directoryServiceDomains_;
}

void VLFileManager::setDirectoryServiceDomains(Value nodes) {
  std::lock_guard lock(settingsMutex_);
  directoryServiceDomains_ = std::move(nodes);
}

Value VLFileManager::additionalVolumeBlacklist() const {
  std::lock_guard lock(settingsMutex_);
  return additionalVolumeBlacklist_;
}

void VLFileManager::setAdditionalVolumeBlacklist(Value list) {
  std::lock_guard lock(settingsMutex_);
  additionalVolumeBlacklist_ = std::move(list);
}

Value VLFileManager::additionalVolumeWhitelist() const {
  std::lock_guard lock(settingsMutex_);
  return additionalVolumeWhitelist_;
}

void VLFileManager::setAdditionalVolumeWhitelist(Value list) {
  std::lock_guard lock(settingsMutex_);
  additionalVolumeWhitelist_ = std::move(list);
}

void VLFileManager::addToTemporaryVolumeBlacklist(std::string path) {
  std::lock_guard lock(settingsMutex_);
  if (std::find(temporaryVolumeBlacklist_.begin(), temporaryVolumeBlacklist_.end(), path) ==
      temporaryVolumeBlacklist_.end())
    temporaryVolumeBlacklist_.push_back(std::move(path));
  temporaryVolumeBlacklistStamp_ = steadySeconds();
}

std::optional<std::vector<std::string>> VLFileManager::temporaryVolumeBlacklist() {
  std::lock_guard lock(settingsMutex_);
  if (temporaryVolumeBlacklist_.empty()) return std::nullopt;
  if (steadySeconds() - temporaryVolumeBlacklistStamp_ > 5.0) {
    temporaryVolumeBlacklist_.clear();
    return std::nullopt;
  }
  return temporaryVolumeBlacklist_;
}

uint32_t VLFileManager::bulkRetrievalCount() const {
  uint32_t v = bulkRetrievalCount_.load();
  if (v > 16) {
    bulkRetrievalCount_.store(16);
    return 16;
  }
  return v;
}

uint64_t VLFileManager::maxCollectedEADataSize() const {
  constexpr uint64_t kMax = 0x40000000;
  uint64_t v = maxCollectedEADataSize_.load();
  if (v == 0 || v > kMax) {
    maxCollectedEADataSize_.store(kMax);
    return kMax;
  }
  return v;
}

void VLFileManager::setMaxCollectedEADataSize(uint64_t v) {
  maxCollectedEADataSize_.store(std::min<uint64_t>(v, 0x40000000));
}

std::shared_ptr<VLSnapshotTracker> VLFileManager::snapshotTracker() const {
  std::lock_guard lock(settingsMutex_);
  return snapshotTracker_;
}

void VLFileManager::setSnapshotTracker(std::shared_ptr<VLSnapshotTracker> tracker) {
  std::shared_ptr<VLSnapshotTracker> old;
  {
    std::lock_guard lock(settingsMutex_);
    old = std::exchange(snapshotTracker_, std::move(tracker));
  }
  // `old` is let go here, outside the lock.
}

// ---- Property registry ----

void VLFileManager::setProperty(Value value, std::string_view key) {
  setLastError(0);
  std::lock_guard lock(monitor_);
  if (!properties_) properties_.emplace();
  (*properties_)[std::string(key)] = std::move(value);
}

Value VLFileManager::propertyForKey(std::string_view key) {
  setLastError(0);
  std::lock_guard lock(monitor_);
  if (!properties_) return {};
  auto it = properties_->find(key);
  return it == properties_->end() ? Value() : it->second;
}

void VLFileManager::removePropertyForKey(std::string_view key) {
  setLastError(0);
  std::lock_guard lock(monitor_);
  if (properties_) {
    auto it = properties_->find(key);
    if (it != properties_->end()) properties_->erase(it);
  }
}

// ---- Neighbours ----

void VLFileManager::removeAllFileSystemObservers() {
  setLastError(0);
  auditEntry("removeAllFileSystemObservers");
  std::map<std::string, std::shared_ptr<VLFFileSystemObserver>> observers;
  {
    std::lock_guard lock(observersMonitor_);
    observers.swap(fileSystemObservers_);
    for (auto& [id, observer] : observers)
      if (observer) observer->stop();
  }
  auditExit("removeAllFileSystemObservers");
}

std::shared_ptr<VLFileManagerDiscreteTaskDispatcher> VLFileManager::taskDispatcher() {
  std::lock_guard lock(monitor_);
  if (!taskDispatcher_) taskDispatcher_ = std::make_shared<VLFileManagerDiscreteTaskDispatcher>();
  return taskDispatcher_;
}
