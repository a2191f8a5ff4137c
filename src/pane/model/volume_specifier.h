#pragma once
// VolumeSpecifier: one volume as seen through one file manager. Its identity (name, root
// path, creation date, file-system ID and signature, UUIDs), capabilities, device facts and
// size statistics, collected once when it is made and refreshed as its file manager's
// connection comes and goes. Copies and archives (volume_specifier_archive.cpp) describe
// the same volume without a live connection.
//
// Threads: the recorded facts are one value (Fields) read and replaced under the
// specifier's own lock; a collection works on a copy and puts it back whole. Initial
// collections are serialised per instance path, refreshes per specifier (a refresh asked
// for while one runs is skipped). Connection changes arrive on whichever thread changed
// the file manager and queue a collection or a refresh on the specifier's operation queue.
//
// Linux has no way for a process to refuse another's unmount, so a specifier never holds
// an approval session: ejectUnmountApproval() is the decision alone, and `inUse` blocks
// nothing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/classic_types.h"
#include "base/number_formats.h"
#include "base/operation_queue.h"
#include "base/value.h"
#include "pane/model/volume_file_manager.h"

namespace ha::pane {

class VolumeSpecifier;
using VolumeSpecifierPtr = std::shared_ptr<VolumeSpecifier>;

// Extended attribute bits of the volume parameters that the model reads.
inline constexpr int32_t kVolParmRemovable = 0x1;
inline constexpr int32_t kVolParmLargeFiles = 0x10;
inline constexpr int32_t kVolParmSymbolicLinks = 0x2000;
inline constexpr int32_t kVolParmCaseSensitive = 0x400000;
inline constexpr int32_t kVolParmACLs = 0x10000000;
// Mount flags of the statfs record.
inline constexpr uint32_t kMountReadOnly = 0x1;
inline constexpr uint32_t kMountIgnoreOwnership = 0x00200000;
// The compression bit of the format capabilities.
inline constexpr uint32_t kFormatCompression = 0x10000;
inline constexpr uint16_t kSignatureHFSPlus = 0x482B;
inline constexpr uint16_t kSignatureHFS = 0x4244;
// The file manager's alternate-API bits an APFS or server volume asks for.
inline constexpr uint64_t kVolumeAltAPIBits = 0x211;
inline constexpr uint32_t kDefaultVolumeBufferSize = 2097152;
// A volume size that stands for "unbounded" and one for "unknown".
inline constexpr int64_t kUnboundVolumeSize = 999999999999999;
inline constexpr int64_t kUnknownVolumeSize = 999999999999998;

// The recorded facts of a volume.
struct VolumeSpecifierFields {
  std::string instancePath;
  bool debugMode = false;
  bool bootable = false;
  bool volumeInfoValid = false;
  bool fsOnServer = false;
  bool fsOnRemovableMedia = false;
  bool supportsLargeFiles = false;
  bool supportsSymbolicLinks = false;
  bool caseSensitive = false;
  bool needsCaseSensitiveTest = false;
  bool ignoresOwnership = false;
  bool readOnly = false;
  bool strictVolumeIdentification = false;
  bool allowSmartScan = false;
  bool aggressiveSmartScan = false;
  bool supportsACLs = false;
  bool supportsHFSCompression = false;
  int32_t nameLengthLimit = 0;
  uint32_t bufferSize = 0;
  UTCDateTime creationDate{};
  uint32_t blockSize = 0;
  uint16_t fileSystemID = 0;
  uint16_t signature = 0;
  uint16_t assertOwnershipFlags = 0;
  std::optional<Bytes> volumeIcon;  // TIFF data
  bool volumeIconRetrieved = false;
  std::optional<std::string> volumeFormat;
  std::optional<std::string> volumeName;
  std::optional<std::string> volumeRootPath;
  std::optional<Bytes> serverMountInfo;
  std::optional<Bytes> serverAlias;
  std::optional<std::string> serverURL;
  uint32_t serverMedia = 0;
  bool deviceInfoValid = false;
  std::optional<std::string> deviceModel, deviceProtocol, deviceGUID, mediaGUID;
  bool isFileVaultEncrypted = false, isCoreStorageVolume = false, isSSD = false, isAPFSVolume = false;
  bool isAPFSGroupedVolume = false, isAPFSSystemRoleVolume = false, isAPFSDataRoleVolume = false;
  std::optional<std::string> apfsVolumeGroupID;
  std::optional<Value> apfsVolumeGroupList;  // array of member dictionaries
  bool isDiskImage = false, isDiskImageEncrypted = false;
  std::optional<std::string> diskImagePath;
  std::optional<Bytes> diskImageAlias;
  VolumeSpecifierPtr diskImageParentVolume;
  bool diskImageParentMountedByMe = false;
  bool mountedByMe = false;
  std::optional<double> lastMountCheck;
  bool encodeFileManager = false;
  bool disallowUnmount = false;
  std::string volumeStatsSummary;
  float volumePercentFull = -1;
  int64_t volumeSize = 0, volumeFreeSpace = 0;
  std::optional<std::string> devicePath, devicePartitionScheme, deviceLastKnownPartitionScheme;
  std::optional<std::string> mountCheckPath;
  bool inUse = false;
  bool needsDeviceInfoRefresh = false;
  bool isDiskImageParentVolume = false;
  bool diskImageMountOptionHidden = false, diskImageMountOptionOwnerEnabled = false;
  bool diskUtilFailsOnInfoPlist = false;
  bool bootabilityDetermined = false;
  uint32_t bootableOSVersion = 0;
  uint32_t calculatedOptimalBufferSize = 0;
  std::optional<std::string> deviceMountOptionPassword, diskImageMountOptionPassword;  // never archived
  std::optional<double> lastUserPromptTimestamp;

  // Forgets what the disk told: model, protocol, UUIDs, the Core Storage, solid-state, APFS
  // and disk-image facts, FileVault.
  void clearDeviceFacts();
};

// The eject and unmount approval: a dissent status (the platform's exclusive-access code)
// when a specifier that holds an approval session is in use, is not unmounting itself, and
// stands for the disk's volume; else approval (nothing).
inline constexpr uint32_t kExclusiveAccessDissent = 0xF8DA0004;
struct UnmountApprovalFacts {
  bool hasSession = false;
  bool inUse = false;
  bool unmountInProgress = false;
  std::optional<std::string> deviceGUID;
};
std::optional<uint32_t> ejectUnmountApproval(const UnmountApprovalFacts& specifier,
                                             const std::optional<std::string>& diskVolumeUUID);

// The texts of the volume model by key ("VOLUME_CANT_DETERMINE_SIZE", ...): the bundle's
// "VolumeModel" table unless a host or a test sets another lookup.
void setVolumeModelTextLookup(TextLookup lookup);
std::string volumeModelText(const std::string& key);

// Why volumeSpecifierWithFileManager could not make a specifier.
struct SpecifierError {
  enum class Domain { Posix, OSStatus };
  Domain domain = Domain::Posix;
  int32_t code = 0;
  std::string description;
};

class VolumeSpecifier : public Archivable, public std::enable_shared_from_this<VolumeSpecifier> {
  struct PassKey {};

 public:
  static constexpr const char* kArchiveClassName = "VolumeSpecifier";
  using Fields = VolumeSpecifierFields;

  // The process-wide locks: mounting (volumeMountLock) and approval sessions.
  static std::recursive_mutex& volumeMountLock();
  static std::recursive_mutex& diskArbitrationApprovalLock();

  // A specifier for `path` seen through `fileManager` (a new local one when null); nothing
  // when a local manager cannot connect. A manager that is not local is connected on the
  // specifier's queue, and the collection follows when it connects.
  static VolumeSpecifierPtr withPath(const std::string& path, std::shared_ptr<VolumeFileManager> fileManager);
  // The alias resolved by the manager; nothing when that fails.
  static VolumeSpecifierPtr withAlias(const Bytes& alias, std::shared_ptr<VolumeFileManager> fileManager);
  // The specifier of the manager's default user path; nothing when it cannot connect, with
  // the reason in `error` when asked for.
  static VolumeSpecifierPtr withFileManager(std::shared_ptr<VolumeFileManager> fileManager,
                                            std::optional<SpecifierError>* error = nullptr);

  VolumeSpecifier(PassKey, Fields fields);
  ~VolumeSpecifier() override;
  VolumeSpecifier(const VolumeSpecifier&) = delete;
  VolumeSpecifier& operator=(const VolumeSpecifier&) = delete;

  // ---- Collection ----
  void collectInitialProperties();
  // Reads the group of an APFS volume from its detail dictionary.
  void collectAPFSVolumeGroupProperties(const Value& details);
  void refreshDynamicProperties();
  void forceNewVolumeRootPath(const std::string& path);

  // ---- File manager ----
  // Follows the new manager (nothing: forgets the connection state).
  void setFileManager(std::shared_ptr<VolumeFileManager> fileManager);
  std::shared_ptr<VolumeFileManager> fileManager() const;
  bool isConnected() const { return connected_.load(); }
  bool connectionInProgress() const { return connectionInProgress_.load(); }
  bool securityViolated() const { return securityViolated_.load(); }
  bool boundToFileManager() const { return bound_.load(); }
  bool wakeOnLanCapable() const;
  bool wakeOnLanEnabled() const;
  void setWakeOnLanEnabled(bool on);
  // Background work of this specifier; made on first use.
  OperationQueue& opQueue();
  // The approval decision for a disk of the given volume UUID.
  std::optional<uint32_t> unmountApproval(const std::optional<std::string>& diskVolumeUUID) const;

  // ---- Server mounts (mountURL, mountAsUser) ----
  // Mount a file-server volume again (volume_specifier_server_mount.cpp). Both answer NO
  // when not connected and YES at once when the volume is mounted; a YES after a mount
  // marks it mounted by this specifier. Errors are logged, never with user information or
  // a password, and answered NO.
  // From a URL with optional credentials (escaped into the URL or passed beside it).
  bool mountURL(const std::optional<std::string>& url, const std::optional<std::string>& user,
                const std::optional<std::string>& password);
  // From the server mount record collected with the volume, under volumeMountLock; a volume
  // that is not a server volume is mounted as a local one.
  bool mountAsUser(const std::optional<std::string>& user, const std::optional<std::string>& password);

  // ---- Recorded facts ----
  Fields fields() const;
  void updateFields(const std::function<void(Fields&)>& edit);
  std::optional<std::string> volumeName() const { return fields().volumeName; }
  std::optional<std::string> volumePath() const { return fields().volumeRootPath; }

  // ---- Copies and archives ----
  // A specifier of the same volume with a new, unconnected manager of the same class.
  VolumeSpecifierPtr copy() const;
  Value::Dictionary archiveDictionary() const;
  // Nothing when the dictionary cannot make a specifier (a file manager entry of a class
  // that is no file manager).
  static VolumeSpecifierPtr fromArchiveDictionary(const Value::Dictionary& keys);
  static bool registerArchiveClass();
  std::string archiveClassName() const override { return kArchiveClassName; }
  bool isEqualTo(const Archivable& other) const override { return &other == this; }

  // ---- stand-ins (selector60) ----
  // Until the mount tests and mounting land: mounted when the recorded root is among the
  // manager's mounted volumes; mount() mounts nothing; equal by root path and name.
  bool isMounted();
  bool mount();
  bool isEqual(const VolumeSpecifierPtr& other);

 private:
  static VolumeSpecifierPtr make(Fields fields);
  void commit(const Fields& f);
  void observeConnection(ConnectionKey key);

  mutable std::recursive_mutex lock_;  // fields_, fileManager_, observerToken_, opQueue_
  Fields fields_;
  std::shared_ptr<VolumeFileManager> fileManager_;
  std::optional<VolumeFileManager::ObserverToken> observerToken_;
  std::unique_ptr<OperationQueue> opQueue_;
  std::recursive_mutex statsLock_;  // one refresh at a time
  std::atomic<bool> connected_{false}, connectionInProgress_{false}, securityViolated_{false}, bound_{false};
  std::atomic<bool> initialCollectionInProgress_{false}, dynamicRefreshInProgress_{false};
  std::atomic<bool> unmountInProgress_{false};
};

}  // namespace ha::pane
