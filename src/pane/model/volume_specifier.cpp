/*
 * Builds volume specifiers, guards their recorded facts and keeps them in step with the connection
 * of their file manager. A factory makes the object, binds the manager through setFileManager and
 * starts the first collection; from then on the manager's notifications arrive in
 * observeConnection, which queues collections or refreshes on the specifier's own queue. Facts are
 * shared under lock_: a worker can take a copy with fields, change it unlocked and hand both
 * versions to commitChanges, which merges only what differs. Observers and queued refreshes hold
 * weak pointers, so neither keeps a specifier alive.
 */
#include "pane/model/volume_specifier.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "pane/model/model_texts.h"
#include "pane/model/local_volume_file_manager.h"

namespace ha::pane {
namespace {

std::mutex& textLookupMutex() {
  static std::mutex m;  // static: guards the process-wide lookup below
  return m;
}

// Returns the shared object unguarded; callers hold textLookupMutex while they touch it.
TextLookup& installedTextLookup() {
  static TextLookup lookup;
  return lookup;
}

// Every recorded fact, in the order the struct declares them.
// clang-format off
#define VOLUME_SPECIFIER_FIELDS(X) \
  X(instancePath) X(debugMode) X(bootable) X(volumeInfoValid) X(fsOnServer) X(fsOnRemovableMedia) \
  X(supportsLargeFiles) X(supportsSymbolicLinks) X(caseSensitive) X(needsCaseSensitiveTest) \
  X(ignoresOwnership) X(readOnly) X(strictVolumeIdentification) X(allowSmartScan) X(aggressiveSmartScan) \
  X(supportsACLs) X(supportsHFSCompression) X(nameLengthLimit) X(bufferSize) X(creationDate) X(blockSize) \
  X(fileSystemID) X(signature) X(assertOwnershipFlags) X(volumeIcon) X(volumeIconTIFF) X(volumeIconRetrieved) \
  X(volumeFormat) X(volumeName) X(volumeRootPath) X(serverMountInfo) X(serverAlias) X(serverURL) \
  X(serverMedia) X(deviceInfoValid) X(deviceModel) X(deviceProtocol) X(deviceGUID) X(mediaGUID) \
  X(isFileVaultEncrypted) X(isCoreStorageVolume) X(isSSD) X(isAPFSVolume) X(isAPFSGroupedVolume) \
  X(isAPFSSystemRoleVolume) X(isAPFSDataRoleVolume) X(apfsVolumeGroupID) X(apfsVolumeGroupList) \
  X(isDiskImage) X(isDiskImageEncrypted) X(diskImagePath) X(diskImageAlias) X(diskImageParentVolume) \
  X(diskImageParentMountedByMe) X(mountedByMe) X(lastMountCheck) X(encodeFileManager) X(disallowUnmount) \
  X(volumeStatsSummary) X(volumePercentFull) X(volumeSize) X(volumeFreeSpace) X(devicePath) \
  X(devicePartitionScheme) X(deviceLastKnownPartitionScheme) X(mountCheckPath) X(inUse) \
  X(needsDeviceInfoRefresh) X(isDiskImageParentVolume) X(diskImageMountOptionHidden) \
  X(diskImageMountOptionOwnerEnabled) X(diskUtilFailsOnInfoPlist) X(bootabilityDetermined) \
  X(bootableOSVersion) X(calculatedOptimalBufferSize) X(deviceMountOptionPassword) \
  X(diskImageMountOptionPassword) X(lastUserPromptTimestamp)
// clang-format on

// The binding below names as many members as the struct has: a fact added to the struct
// and not to the list above stops the build here.
[[maybe_unused]] void everyFieldIsListed(VolumeSpecifierFields& f) {
  [[maybe_unused]] auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20,
                          f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39,
                          f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57, f58,
                          f59, f60, f61, f62, f63, f64, f65, f66, f67, f68, f69, f70, f71, f72, f73, f74, f75, f76,
                          f77] = f;
#define COUNT_FIELD(name) +1
  // Each listed name expands to +1, so the sum must equal the 78 members bound above. A new fact
  // needs an entry in the list, another binding name and a higher count here. List each name once,
  // as the sum cannot tell a repeat from a missing fact.
  static_assert(0 VOLUME_SPECIFIER_FIELDS(COUNT_FIELD) == 78);
#undef COUNT_FIELD
}

// Overload resolution prefers this non-template version for UTCDateTime, which is compared byte by
// byte; other types use their own ==.
bool sameFact(const UTCDateTime& a, const UTCDateTime& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
template <class T>
bool sameFact(const T& a, const T& b) {
  return a == b;
}

}  // namespace

void setVolumeModelTextLookup(TextLookup lookup) {
  std::lock_guard l(textLookupMutex());
  installedTextLookup() = std::move(lookup);
}

// The lookup is copied under the mutex and called after its release, so a slow lookup blocks
// nobody and may itself install another.
std::string volumeModelText(const std::string& key) {
  TextLookup lookup;
  {
    std::lock_guard l(textLookupMutex());
    lookup = installedTextLookup();
  }
  return lookup ? lookup(key) : modelText(key);
}

// Dissents only when every condition holds. A missing UUID on either side gives no objection, and
// the UUIDs must match exactly, letter case included.
std::optional<uint32_t> ejectUnmountApproval(const UnmountApprovalFacts& s,
                                             const std::optional<std::string>& diskVolumeUUID) {
  if (s.hasSession && s.inUse && !s.unmountInProgress && diskVolumeUUID && s.deviceGUID &&
      *diskVolumeUUID == *s.deviceGUID)
    return kExclusiveAccessDissent;
  return std::nullopt;
}

// Merges one worker's edits into facts that others may have changed meanwhile. If before has the
// name "A", after has "B" and this object has "C", the name becomes "B"; a free space equal in
// before and after keeps this object's current value.
void VolumeSpecifierFields::takeChanges(const VolumeSpecifierFields& before, const VolumeSpecifierFields& after) {
#define TAKE_CHANGED(name) \
  if (!sameFact(before.name, after.name)) name = after.name;
  VOLUME_SPECIFIER_FIELDS(TAKE_CHANGED)
#undef TAKE_CHANGED
}

// Leaves deviceInfoValid and devicePath as they are, so a caller that wants those reset must do it
// separately.
void VolumeSpecifierFields::clearDeviceFacts() {
  deviceModel.reset();
  deviceProtocol.reset();
  deviceGUID.reset();
  mediaGUID.reset();
  isCoreStorageVolume = isSSD = isAPFSVolume = false;
  isAPFSGroupedVolume = isAPFSSystemRoleVolume = isAPFSDataRoleVolume = false;
  apfsVolumeGroupID.reset();
  apfsVolumeGroupList.reset();
  isDiskImage = isDiskImageEncrypted = false;
  diskImagePath.reset();
  diskImageAlias.reset();
  diskImageParentVolume.reset();
  isFileVaultEncrypted = false;
}

std::mutex& VolumeSpecifier::volumeMountLock() {
  static std::mutex m;
  return m;
}

std::mutex& VolumeSpecifier::diskArbitrationApprovalLock() {
  static std::mutex m;
  return m;
}

VolumeSpecifier::VolumeSpecifier(PassKey, Fields fields) : fields_(std::move(fields)) {}

VolumeSpecifierPtr VolumeSpecifier::make(Fields fields) {
  registerArchiveClass();  // every specifier can be archived without its host's help
  return std::make_shared<VolumeSpecifier>(PassKey{}, std::move(fields));
}

// Removing the observer stops later notifications; queued refreshes that still run find their weak
// pointer expired and do nothing.
VolumeSpecifier::~VolumeSpecifier() {
  if (fileManager_ && observerToken_) fileManager_->removeConnectionObserver(*observerToken_);
  if (opQueue_) opQueue_->cancelAll();
}

// A local manager is connected at once and failure gives null. For any other, the connection is
// only queued, so the caller can receive a specifier that is still disconnected; its properties
// are then collected when the observer reports the connection.
VolumeSpecifierPtr VolumeSpecifier::withPath(const std::string& path, std::shared_ptr<VolumeFileManager> fm) {
  if (!fm) fm = std::make_shared<LocalVolumeFileManager>();
  Fields f;
  f.instancePath = path;
  f.volumeStatsSummary = volumeModelText("VOLUME_CANT_DETERMINE_SIZE");
  auto specifier = make(std::move(f));
  if (!fm->isConnected()) {
    specifier->securityViolated_ = false;
    if (!fm->isLocalFileSystem()) {
      // The task holds the manager itself, keeping it alive until connect returns.
      specifier->opQueue().add([fm] { fm->connect(); });
    } else if (!fm->connect()) {
      return nullptr;
    }
  }
  specifier->setFileManager(fm);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  specifier->collectInitialProperties();
  return specifier;
}

// Connects before building anything, so that a failure can be explained to the caller. A security
// violation takes precedence over the last error; otherwise a code of 13 is reported as Posix, and
// 0 or -50 as OSStatus. A null manager returns null with the error left empty.
VolumeSpecifierPtr VolumeSpecifier::withFileManager(std::shared_ptr<VolumeFileManager> fm,
                                                    std::optional<SpecifierError>* error) {
  if (error) error->reset();
  if (!fm) return nullptr;
  if (!fm->connect()) {
    if (error) {
      if (fm->securityViolated()) {
        *error = SpecifierError{SpecifierError::Domain::Posix, 43, "Protocol security violation."};
      } else {
        const int32_t code = fm->lastError();
        *error = SpecifierError{code < 1 ? SpecifierError::Domain::OSStatus : SpecifierError::Domain::Posix, code, {}};
      }
    }
    return nullptr;
  }
  // Read into a local first: as an argument beside std::move(fm) it could be evaluated after fm
  // was emptied.
  const std::string path = fm->defaultUserPath();
  return withPath(path, std::move(fm));
}

VolumeSpecifier::Fields VolumeSpecifier::fields() const {
  std::lock_guard l(lock_);
  return fields_;
}

// The edit runs with lock_ held, so keep it short and free of file manager calls.
void VolumeSpecifier::updateFields(const std::function<void(Fields&)>& edit) {
  std::lock_guard l(lock_);
  edit(fields_);
}

void VolumeSpecifier::commitChanges(const Fields& before, const Fields& after) {
  std::lock_guard l(lock_);
  fields_.takeChanges(before, after);
}

std::shared_ptr<VolumeFileManager> VolumeSpecifier::fileManager() const {
  std::lock_guard l(lock_);
  return fileManager_;
}

OperationQueue& VolumeSpecifier::opQueue() {
  std::lock_guard l(lock_);
  if (!opQueue_) opQueue_ = std::make_unique<OperationQueue>();
  return *opQueue_;
}

// Swaps the manager under lock_, but adds and removes observers outside it. Adding one calls
// observeConnection immediately, and that takes lock_ and reads fileManager_, so the new manager
// must already be stored and the lock released.
void VolumeSpecifier::setFileManager(std::shared_ptr<VolumeFileManager> fm) {
  std::shared_ptr<VolumeFileManager> old;
  std::optional<VolumeFileManager::ObserverToken> oldToken;
  {
    std::lock_guard l(lock_);
    if (fm == fileManager_) return;
    old = std::move(fileManager_);
    oldToken = observerToken_;
    observerToken_.reset();
    fileManager_ = fm;
    bound_ = bool(fm);
  }
  if (old && oldToken) old->removeConnectionObserver(*oldToken);
  if (!fm) {
    // With no manager left to notify, the disconnected state is set here and passed on to
    // connectionWaits_.
    connected_ = false;
    connectionInProgress_ = false;
    connectionWaits_.stateIs(false);
    return;
  }
  std::weak_ptr<VolumeSpecifier> weak = weak_from_this();
  auto token = fm->addConnectionObserver([weak](ConnectionKey key) {
    if (auto self = weak.lock()) self->observeConnection(key);
  });
  std::lock_guard l(lock_);
  // Another call may have swapped managers during registration. It found no token to remove, so
  // this one withdraws its own.
  if (fileManager_ == fm) {
    observerToken_ = token;
  } else {
    fm->removeConnectionObserver(token);  // replaced meanwhile
  }
}

void VolumeSpecifier::observeConnection(ConnectionKey key) {
  auto fm = fileManager();
  if (!fm) return;
  if (key == ConnectionKey::ConnectionInProgress) {
    connectionInProgress_ = fm->connectionInProgress();
    return;
  }
  // The new state is stored before any work is queued: the queue may run it at once, and the
  // collection does nothing while the specifier counts itself disconnected.
  const bool now = fm->isConnected();
  // The exchange returns the previous state, so repeated notifications of the same state queue
  // nothing. A manager already connected when bound counts as a change, because its initial
  // notification finds false here.
  const bool was = connected_.exchange(now);
  connectionWaits_.stateIs(now);
  std::weak_ptr<VolumeSpecifier> weak = weak_from_this();
  if (!was && now) {
    bool valid;
    {
      std::lock_guard l(lock_);
      valid = fields_.volumeInfoValid;
      // Zeroed only ahead of a first collection; a reconnection with valid volume info keeps the
      // value and queues just the dynamic refresh.
      if (!valid) fields_.calculatedOptimalBufferSize = 0;
    }
    if (!valid) {
      opQueue().add([weak] {
        if (auto self = weak.lock()) self->collectInitialProperties();
      });
    } else {
      opQueue().add([weak] {
        if (auto self = weak.lock()) self->refreshDynamicProperties();
      });
    }
  } else if (was && !now) {
    opQueue().add([weak] {
      if (auto self = weak.lock()) self->refreshDynamicProperties();
    });
  }
  securityViolated_ = fm->securityViolated();
  // No approval session is made: Linux gives no process a say in another's unmount.
}

// Takes the approval lock before lock_, an order other code needing both must follow. The session
// fact is passed as false, so the answer is always empty.
std::optional<uint32_t> VolumeSpecifier::unmountApproval(const std::optional<std::string>& diskVolumeUUID) const {
  std::lock_guard approval(diskArbitrationApprovalLock());
  std::lock_guard l(lock_);
  UnmountApprovalFacts facts{false, fields_.inUse, unmountInProgress_.load(), fields_.deviceGUID};
  return ejectUnmountApproval(facts, diskVolumeUUID);
}

bool VolumeSpecifier::wakeOnLanCapable() const {
  auto fm = fileManager();
  return fm && fm->wakeOnLanCapable();
}

bool VolumeSpecifier::wakeOnLanEnabled() const {
  auto fm = fileManager();
  return fm && fm->wakeOnLanCapable() && fm->wakeOnLanEnabled();
}

// Without a manager, or with one that is not capable, the request is silently dropped.
void VolumeSpecifier::setWakeOnLanEnabled(bool on) {
  auto fm = fileManager();
  if (fm && fm->wakeOnLanCapable()) fm->setWakeOnLanEnabled(on);
}

}  // namespace ha::pane
