#pragma once
// VolumeSpecifier: one volume as seen through one file manager. Its identity (name, root
// path, creation date, file-system ID and signature, UUIDs), capabilities, device facts and
// size statistics, collected once when it is made and refreshed as its file manager's
// connection comes and goes. Copies and archives (volume_specifier_archive.cpp) describe
// the same volume without a live connection.
//
// Threads: the recorded facts are one value (Fields) read and replaced under the
// specifier's own lock; a collection works on a copy and puts back only the facts it
// changed, so a setting made meanwhile (the ownership flags, a password) stays. Initial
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
#include "pane/model/connection_waits.h"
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
// Posted in-process at the start of every unmount; the object is the specifier.
inline constexpr const char* kDismountRequestNotification = "QXSDismountRequestNotification";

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
  // The icon the file manager gave (picture files by size on the manager's machine), and
  // the icon as one TIFF picture, as archives carry it (made from the manager's icon, or
  // the one an archive brought); a retrieved icon replaces both.
  std::optional<ops::Icon> volumeIcon;
  std::optional<Bytes> volumeIconTIFF;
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

  // Takes the facts that differ between `before` and `after`; every other fact keeps its
  // value here.
  void takeChanges(const VolumeSpecifierFields& before, const VolumeSpecifierFields& after);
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

  // The process-wide locks (static: they order every specifier's steps): mounting and
  // approval sessions. Neither is taken again under itself.
  static std::mutex& volumeMountLock();
  static std::mutex& diskArbitrationApprovalLock();

  // A specifier for `path` seen through `fileManager` (a new local one when null); nothing
  // when a local manager cannot connect. A manager that is not local is connected on the
  // specifier's queue, and the collection follows when it connects.
  static VolumeSpecifierPtr withPath(const std::string& path, std::shared_ptr<VolumeFileManager> fileManager);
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
  void refreshDynamicProperties();
  void forceNewVolumeRootPath(const std::string& path);

  // ---- File manager ----
  // Follows the new manager (nothing: forgets the connection state).
  void setFileManager(std::shared_ptr<VolumeFileManager> fileManager);
  std::shared_ptr<VolumeFileManager> fileManager() const;
  bool isConnected() const { return connected_.load(); }
  bool connectionInProgress() const { return connectionInProgress_.load(); }
  bool securityViolated() const { return securityViolated_.load(); }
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
  // Plain accessors whose names differ from the recorded fact they read or write.
  bool isFileServer() const { return fields().fsOnServer; }
  void setFsOnServer(bool on) { updateFields([&](Fields& f) { f.fsOnServer = on; }); }
  bool isRemovableMedia() const { return fields().fsOnRemovableMedia; }
  void setFsOnRemovableMedia(bool on) { updateFields([&](Fields& f) { f.fsOnRemovableMedia = on; }); }
  void setCaseSensitive(bool on) { updateFields([&](Fields& f) { f.caseSensitive = on; }); }
  void setIgnoresOwnership(bool on) { updateFields([&](Fields& f) { f.ignoresOwnership = on; }); }
  bool isReadOnly() const { return fields().readOnly; }
  void setReadOnly(bool on) { updateFields([&](Fields& f) { f.readOnly = on; }); }
  void setVolumeRootPath(std::optional<std::string> path) {
    updateFields([&](Fields& f) { f.volumeRootPath = std::move(path); });
  }
  std::optional<Bytes> volumeAlias() const { return fields().serverAlias; }
  void setVolumeAlias(std::optional<Bytes> alias) { updateFields([&](Fields& f) { f.serverAlias = std::move(alias); }); }
  std::optional<std::string> url() const { return fields().serverURL; }
  void setServerURL(std::optional<std::string> url) { updateFields([&](Fields& f) { f.serverURL = std::move(url); }); }
  std::string volumeStatsSummary() const { return fields().volumeStatsSummary; }
  void setVolumeStatsSummary(std::string summary) {
    updateFields([&](Fields& f) { f.volumeStatsSummary = std::move(summary); });
  }

  // ---- Icon ----
  // The volume's icon, asked for once while the volume is mounted: the file manager's icon
  // of the volume root when the manager retrieves icons; otherwise (for a local manager)
  // the shared local manager's icon of the root, then the manager's computer icon, then
  // the shared manager's icon of the 'root' type. A non-empty answer is kept; without one
  // the answer is unknownIcon(). Asked again after clearIcon(), a new root path, or a
  // refresh that finds the manager disconnected.
  ops::Icon icon();
  void clearIcon();
  // The settings bundle's "Unknown" picture.
  static ops::Icon unknownIcon();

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

  // ---- Derived properties, mount tests, mounting, device details ----
  // Bootability and the bootable system's packed version (VERSION_ID "a.b.c" as
  // a × 1,000,000 + b × 1,000 + c), found once through the file manager: an os-release
  // file and a kernel on the volume, never through a link.
  bool isBootable();
  uint32_t bootableOSVersion();
  bool isBootVolume() const { return volumePath() == "/"; }
  // The file-system kind (file-system ID in the upper 16 bits, signature in the lower) and
  // the simple predicates of the other platform's formats and buses.
  uint32_t fsKind() const;
  bool isAFPFileServer() const;
  bool isHFSVolume() const;
  bool isNativeMacVolume() const;
  bool isMacOSXSMB() const;
  bool isFireWireDevice() const { return fields().deviceProtocol == "FireWire"; }
  // The copy buffer size: the host's setting for agent-compatible managers and for server
  // volumes, else the larger of the host's and the manager's, capped by the manager's
  // maximum; kept until connect() or disconnect().
  uint32_t optimalBufferSize();
  // Connection through the file manager. Both drop the buffer size and let the disk tool
  // be asked again; connect also drops the partition scheme.
  bool connect();
  void disconnect();
  // Runs `fn` on the caller's thread `seconds` from now (0: at its next turn); called from
  // any thread.
  using After = std::function<void(double seconds, std::function<void()> fn)>;
  // Nothing waits: `done(reached)` comes through `after` once the connection is
  // `connected` (at once when it is, else from the manager's notification), or with the
  // state as it is then after `timeout` seconds (0: no limit; negative: at once).
  void whenConnection(bool connected, double timeout, const After& after, std::function<void(bool reached)> done);
  // Case sensitivity: the recorded answer, or the owed test on the volume (once).
  bool isCaseSensitive();
  // 1 case-sensitive, 0 not, -1 cannot tell; the manager's own answer when it has one.
  int32_t testCaseSensitivityAtPath(const std::string& path);
  // A server volume's host answers (an address pinged, a ".local" host resolved as a
  // Bonjour service, another name looked up and pinged); any other volume is mounted.
  bool isAvailable();
  // Ownership assertion flags (bit 3: assert; bits 0-1: 1 ignore, 2 respect).
  bool canAssertOwnershipOnVolume() const;
  bool assertOwnershipOnVolume() const;
  void setAssertOwnershipOnVolume(bool on);
  bool assertIgnoreOwnershipOnVolume() const;
  void setAssertIgnoreOwnershipOnVolume(bool on);
  bool assertRespectOwnershipOnVolume() const;
  void setAssertRespectOwnershipOnVolume(bool on);
  bool arePermissionsIgnored() const { return fields().ignoresOwnership; }
  // Equality of the described volume: isMostlyEqual looks at the volumes (only the
  // receiver's strictness counts); isEqual also wants managers of the same kind.
  bool isMostlyEqual(const VolumeSpecifierPtr& other);
  bool isEqual(const VolumeSpecifierPtr& other);

  // Mount tests. The full test may move volumePath to where the volume is mounted now;
  // the cheap one trusts a full test of the last second.
  bool isMounted();
  bool isMountedCoalesced();
  // The disk tool's account of a volume by UUID, /dev node or kernel name.
  bool isVolumeMounted(const std::string& id);
  std::optional<std::string> mountPointForVolume(const std::string& id);

  // Mounting and unmounting; every mount holds volumeMountLock().
  bool mount();
  // A mount with the user's help: an encrypted image is tried once more without its
  // password, a removable medium is asked for (waitForInsertion), a server volume is
  // mounted from its URL without credentials. `done(mounted)` at once, except for a
  // removable medium: when its prompt ends, on the prompt's thread.
  void mountWithUI(std::function<void(bool mounted)> done);
  // Asks the user to insert the medium, unless a prompt ended without it less than 5 s
  // ago: `done(arrived)` when the prompt ends (at once, false, when none is shown).
  // waitForInsertion answers whether the volume is mounted then. Neither waits.
  void requestInsertion(std::function<void(bool arrived)> done = nullptr);
  void waitForInsertion(std::function<void(bool mounted)> done);
  // How a prompt for a medium is kept up: it polls every 50 ms until the answer is
  // Arrived or GiveUp (120 s passed), or the user cancels it.
  enum class InsertionPoll { Waiting, Arrived, GiveUp };
  // Shows `text` (on the main thread, also when called from another) and polls, without
  // waiting: `done(arrived)` once it is over, on the main thread. The host installs its
  // panel; without one nobody is asked.
  using InsertionPrompt = std::function<void(const std::string& text, std::function<InsertionPoll()> poll,
                                             std::function<void(bool arrived)> done)>;
  static void setInsertionPrompt(InsertionPrompt prompt);
  bool mountedByMe() const { return fields().mountedByMe; }
  void setMountedByMe(bool on);
  // Unmounts with escalation: passes back to back while mounted, the last one forceful
  // (detaching) after 15 s from the fourth pass, or 30 s. Observers of
  // kDismountRequestNotification (object: this specifier) may refuse by calling
  // disallowUnmount() before they return.
  void unmount();
  void disallowUnmount();
  bool unmountInProgress() const { return unmountInProgress_.load(); }
  // 0, -1 when the volume does not end in the wanted state, else the manager's error.
  [[nodiscard]] int32_t setPermissionsIgnored(bool ignore);
  bool performVolumeOwnershipAssertion();
  // The clock (seconds) of the unmount escalation and of the mount waits; tests set one.
  static void setModelClock(std::function<double()> clock);

  // Device details: the device path, the partition scheme of the whole disk holding it
  // (the last known one, or "NON_APPLICABLE", while unmounted), APFS group members.
  std::optional<std::string> devicePath();
  std::string devicePartitionScheme();
  // No Core Storage or APFS here: never composite, no detail dictionaries.
  bool isCompositeVolume() const { return false; }
  std::vector<std::string> prioritizedAPFSGroupdVolumeIDs() const;
  std::optional<std::string> systemVolumeID() const;
  std::optional<std::string> dataVolumeID() const;
  std::string volumeDescriptiveName() const;

 private:
  static VolumeSpecifierPtr make(Fields fields);
  // Writes back what a collection changed on its copy `after` of the facts `before`.
  void commitChanges(const Fields& before, const Fields& after);
  void observeConnection(ConnectionKey key);

  // fields_, fileManager_, observerToken_, opQueue_. Recursive: updateFields runs the
  // caller's edit under it, and an edit may read fields().
  mutable std::recursive_mutex lock_;
  Fields fields_;
  std::shared_ptr<VolumeFileManager> fileManager_;
  std::optional<VolumeFileManager::ObserverToken> observerToken_;
  ConnectionWaits connectionWaits_;
  std::unique_ptr<OperationQueue> opQueue_;
  // One refresh at a time. Recursive: the first collection and the group mount test hold it
  // and refresh the dynamic properties, which take it too.
  std::recursive_mutex statsLock_;
  std::atomic<bool> connected_{false}, connectionInProgress_{false}, securityViolated_{false}, bound_{false};
  std::atomic<bool> initialCollectionInProgress_{false}, dynamicRefreshInProgress_{false};
  std::atomic<bool> unmountInProgress_{false};
  // Derived properties, mount tests, mounting, device details.
  std::optional<Value> diskToolInfo(const std::string& id, bool* failed = nullptr);
  bool groupMounted(VolumeFileManager& fm);
  bool mountDiskImage(const std::shared_ptr<VolumeFileManager>& fm);
  std::optional<std::string> diskImageToAttach(const std::shared_ptr<VolumeFileManager>& fm);
  std::vector<std::string> diskImageArguments() const;
  static double modelClock();  // seconds, the installed clock's or the monotonic one
  bool mountDevice(VolumeFileManager& fm);
  bool waitUntilMounted(double seconds);
  void unmountPass(VolumeFileManager& fm, bool forceful, bool& usedManager);
  // The mount tests of this specifier. Recursive: isMountedCoalesced holds it and calls
  // isMounted, which takes it too.
  std::recursive_mutex mountCheckLock_;
};

}  // namespace ha::pane
