/*
 * Builds file managers, gives out the helpers they make on first use and takes everything down
 * again in a fixed order. A new instance starts unconnected with the initial capabilities; connect
 * adds the discrete-task ones, and copy passes the settings on to a fresh instance. Settings
 * change through their slot, while the queue, the observer pool and the dispatcher are made under
 * monitor_. The destructor stops work that may still be running before it closes forks and files
 * and deletes pinned files.
 */
#include "filemanager/core/file_manager.h"

#include <utility>

#include "base/console_log.h"
#include "filemanager/core/audit_scope.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/ops/pinned_files.h"
#include "filemanager/observers/file_system_observer.h"
#include "filemanager/observers/file_system_observer_pool.h"
#include "filemanager/tasks/discrete_task_dispatcher.h"
#include "platform/machine_specific.h"

using namespace ha;

namespace {

// Incremented before it is read, so the first instance gets 1; being atomic, it gives two threads
// different IDs.
std::atomic<int32_t> gInstanceCounter{0};

// The enumerator is a bit position, not a mask, and must stay below 64 for the shift to be
// defined.
constexpr uint64_t bit(Capability c) { return uint64_t(1) << unsigned(c); }

// On at creation; the discrete-task flags come from connect().
constexpr uint64_t kInitialCapabilities =
    bit(Capability::supportsFinderTagCollection) | bit(Capability::supportsFinderComments) |
    bit(Capability::supportsNamedAttributes) | bit(Capability::supportsExtendedInfoCollection) |
    bit(Capability::supportsOptionalEAPreservation) | bit(Capability::supportsAliasResolution) |
    bit(Capability::supportsHFSAttributes) | bit(Capability::supportsBSDAttributes) |
    bit(Capability::supportsSmartScan) | bit(Capability::supportsVolumeOwnership) |
    bit(Capability::supportsVolumeMounting) | bit(Capability::supportsDiskImageMounting) |
    bit(Capability::supportsZIPArchiving) |
    bit(Capability::supportsResourceForkIgnoring) | bit(Capability::supportsConcurrentReadAhead) |
    bit(Capability::supportsSafeCopy) | bit(Capability::supportsArchiving) | bit(Capability::detectsAPFSEncryption) |
    bit(Capability::supportsSkipAppAggregation) | bit(Capability::supportsAlternateAPIs) |
    bit(Capability::supportsFileBookmarks) |
    (kSnapshotLayerAvailable ? bit(Capability::supportsFileSystemSnapshots) : 0);

}  // namespace

std::shared_ptr<VLFileManager> VLFileManager::create(std::shared_ptr<macfs::Store> store) {
  if (!store) store = macfs::linuxStore();
  // make_shared needs a public constructor; the protected PassKey keeps outside callers from using
  // it directly.
  return std::make_shared<VLFileManager>(PassKey{}, std::move(store));
}

std::shared_ptr<VLFileManager> VLFileManager::sharedFileManager() {
  // Never destroyed: pool threads may still use it while the process exits.
  static auto* shared = [] {
    // The shared_ptr itself lives on the heap and is not deleted, so its reference keeps the count
    // above zero. connect runs inside the static's initializer, so other threads wait for it and
    // get a connected instance.
    auto* p = new std::shared_ptr<VLFileManager>(create());
    (*p)->connect();
    return p;
  }();
  return *shared;
}

int32_t VLFileManager::newFileManagerInstanceID() { return ++gInstanceCounter; }

std::vector<std::string> VLFileManager::supportedDiscreteTasks() { return {"delete", "load", "save", "aggregate"}; }

bool VLFileManager::isAliasTypeCode(uint32_t code) {
  static constexpr char kCodes[][5] = {"acdp", "addp", "adrp", "alis", "cddr", "drop", "dtpa",
                                       "fapa", "fdrp", "flpy", "fpka", "hdsk", "srvr", "trsh"};
  for (const auto& c : kCodes) {
    // Packs the four characters with the first in the highest byte, whatever the machine's byte
    // order: "alis" becomes 0x616C6973. The casts to uint8_t keep a signed char from spreading its
    // sign into the higher bytes.
    uint32_t v =
        uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 | uint8_t(c[3]);
    if (v == code) return true;
  }
  return false;
}

VLFileManager::VLFileManager(PassKey, std::shared_ptr<macfs::Store> store)
    : instanceID_(newFileManagerInstanceID()),
      store_(std::move(store)),
      systemVersion_(VLBMachineSpecific::osVersion()),
      eaExcludeList_{"com.apple.FinderInfo", "com.apple.ResourceFork"},
      settings_(initialSettings()) {}

VLFileManager::Settings VLFileManager::initialSettings() {
  Settings initial;
  // Turns the mask back into single flags, one for each set bit; setCapability takes an
  // enumerator, not a mask.
  for (unsigned c = 0; c < 64; ++c)
    if (kInitialCapabilities >> c & 1u) initial.setCapability(Capability(c), true);
  initial.setCapability(Capability::supportsAPFSOperations, VLBMachineSpecific::osVersion() > 0x10CF);
  return initial;
}

VLFileManager::~VLFileManager() {
  // Running work first: the commands and tasks may still use everything below.
  updateSettings([](Settings& s) { s.snapshotTracker = nullptr; });
  threadedCommands_.stop();
  std::shared_ptr<VLFileManagerDiscreteTaskDispatcher> dispatcher;
  {
    ha::MutexLock lock(monitor_);
    // Reads the member instead of calling taskDispatcher(), which would make a dispatcher just to
    // stop it. Only the pointer is copied under monitor_; the stop comes after the lock is let go,
    // so a task that needs monitor_ can still finish.
    dispatcher = taskDispatcher_;
  }
  if (dispatcher) dispatcher->stopAllTasks();
  removeAllFileSystemObservers();
  // Queued block writes and reads use the forks and buffers let go below.
  std::shared_ptr<ha::OperationQueue> interleave;
  {
    ha::MutexLock lock(monitor_);
    // Moved out under the lock and drained outside it, so queued work can take monitor_ meanwhile.
    // The member is then null, and a later interleaveOpQueue() would start a new queue that this
    // wait does not cover.
    interleave = std::move(interleaveOpQueue_);
  }
  if (interleave) interleave->waitAll();
  // What the client left open is closed, and resource forks it changed are stored.
  // Nobody is left to tell of a failure but the log.
  for (int16_t number : openForks_.numbers())
    if (auto fork = openForks_.take(number))
      if (auto closed = ha::closeOpenFork(*fork, *store_); !closed)
        ha::logError("Closing fork %d left open by the client failed: %d", int(number), closed.error());
  // all() gives the numbers first and take() then removes each entry, so a descriptor already
  // taken elsewhere comes back empty and is not closed twice.
  for (int fd : openFileRefs_.all())
    if (auto ref = openFileRefs_.take(fd))
      if (auto closed = ha::closeOpenFileRef(fd, *ref, *store_); !closed)
        ha::logError("Closing file %d left open by the client failed: %d", fd, closed.error());
  // Pinned temporary files go with the session that pinned them, once nothing holds them open.
  (void)ha::ops::deleteAllPinnedTempFiles(*this, *store_);  // what will not go is left behind
}

std::shared_ptr<ha::OperationQueue> VLFileManager::interleaveOpQueue() {
  ha::MutexLock lock(monitor_);
  if (!interleaveOpQueue_) interleaveOpQueue_ = std::make_shared<ha::OperationQueue>(kInterleaveQueueWidth);
  return interleaveOpQueue_;
}

void VLFileManager::copySettingsFrom(const VLFileManager& s) {
  // One snapshot is taken up front and later put in place whole, so the copy cannot mix settings
  // from before and after an update. The audit values are loaded one by one and have no such
  // guarantee.
  auto settings = s.settings();
  auditFlag_ = s.auditFlag_.load();
  hasAuditThread_ = s.hasAuditThread_.load();
  callDepth_ = s.callDepth_.load();
  // The connected state is among the settings: a copy of a connected manager counts as connected,
  // and connect() on it changes nothing.
  settings_.replace(std::move(settings));
  temporaryVolumeBlacklist_.copyFrom(s.temporaryVolumeBlacklist_);
}

std::shared_ptr<VLFileManager> VLFileManager::copy() const {
  auto copy = create(store_);  // new ID, no last-error key, new locks, empty tables and queues
  copy->copySettingsFrom(*this);
  return copy;
}

bool VLFileManager::connect() {
  // The test and the changes share one update, so two threads connecting at once set the flags
  // once. The edit runs under the settings lock and calls only a static function of the class,
  // which touches no instance.
  updateSettings([](Settings& s) {
    if (s.isConnected) return;
    // Only names in the list turn a flag on; with the present four, the copy, zip and unzip flags
    // are left as they were.
    for (const auto& task : supportedDiscreteTasks()) {
      if (task == "copy") s.setCapability(Capability::supportsCopyDiscreteTask, true);
      if (task == "load") s.setCapability(Capability::supportsLoadDiscreteTask, true);
      if (task == "save") s.setCapability(Capability::supportsSaveDiscreteTask, true);
      if (task == "delete") s.setCapability(Capability::supportsDeleteDiscreteTask, true);
      if (task == "aggregate") s.setCapability(Capability::supportsAggregateDiscreteTask, true);
      if (task == "zip") s.setCapability(Capability::supportsZipDiscreteTask, true);
      if (task == "unzip") s.setCapability(Capability::supportsUnZipDiscreteTask, true);
    }
    s.isConnected = true;
  });
  return true;
}

void VLFileManager::disconnect() {
  // The capability flags stay set; only the connected mark goes, so the next connect() runs
  // through the task list again.
  updateSettings([](Settings& s) { s.isConnected = false; });
}

void VLFileManager::reclaim() { setAuditEnabled(auditFlag_.load()); }

// ---- Neighbours ----

bool VLFileManager::removeAllFileSystemObservers() {
  // Emptying the registry first means each observer is stopped by one caller, even if two threads
  // come here together. The local list keeps the observers alive until stop() has returned.
  auto observers = fileSystemObservers_.takeAll();
  for (auto& observer : observers) observer->stop();
  return !observers.empty();
}

std::shared_ptr<VLFFileSystemObserverPool> VLFileManager::fileSystemObserverPool() {
  ha::MutexLock lock(monitor_);
  // Built while monitor_ is held, so the pool's constructor must not come back for anything
  // guarded by it. It receives the store, not the manager, and so does not keep the manager alive.
  if (!observerPool_) observerPool_ = std::make_shared<VLFFileSystemObserverPool>(store_);
  return observerPool_;
}

std::shared_ptr<VLFileManagerDiscreteTaskDispatcher> VLFileManager::taskDispatcher() {
  ha::MutexLock lock(monitor_);
  // The test and the creation are under one lock, so threads that arrive together share one
  // dispatcher.
  if (!taskDispatcher_) taskDispatcher_ = std::make_shared<VLFileManagerDiscreteTaskDispatcher>();
  return taskDispatcher_;
}
