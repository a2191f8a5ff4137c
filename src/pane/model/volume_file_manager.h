#pragma once
// The file manager a volume model sees its volume through: the local VLFileManager
// (local_volume_file_manager.h) or another object that stands for a remote machine. It
// offers exactly the calls and predicates the volume model uses, results as values.
//
// Connection state (isConnected, connectionInProgress, securityViolated) lives here, in
// the base, so that every manager notifies its observers the same way: on the thread that
// changed the state, after the change, outside every lock of the manager. An observer may
// therefore call the manager back, and must not assume which thread it runs on.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/ops/packages.h"
#include "pane/model/file_attribute_info.h"


namespace ha::pane {

// getParms:andDevicePath:forVolumeAtPath:.
struct VolumeParmsAnswer {
  int32_t code = -1;
  GetVolParmsInfoBuffer parms{};
  std::optional<std::string> devicePath;  // "/dev/sdb1"
};

// getInfoForVolumeAtPath:infoBlock:name:rootFolder:.
struct VolumeInfoAnswer {
  int32_t code = -1;
  FSVolumeInfo info{};
  std::optional<std::string> name;
  std::optional<std::string> rootPath;
};

// statfsPath:result:; `result` 0 or -1 (the last error tells why).
struct StatfsAnswer {
  int32_t result = -1;
  StructStatFS record{};
};

// fileExistsAtPath:isDirectory:isSymbolicLink:isPackage:.
struct ItemExistenceAnswer {
  bool exists = false;
  bool isDirectory = false;
  bool isSymbolicLink = false;
  bool isPackage = false;
};

// executeShellTaskAtPath:withArguments:withOutput:.
struct ShellTaskAnswer {
  int32_t status = -1;
  std::optional<std::string> output;
};

// mountVolumeWithURL:userName:password:result:.
struct ServerMountAnswer {
  int32_t code = 0;
  int16_t volume = 0;
};

// A disk command of the volume model, run by the manager on its machine: the disk or
// volume is named by a file-system UUID (any case), a /dev node or a kernel name.
//   Mount         mounts the file system in a new folder under the volumes root, nosuid,nodev
//   Unmount       unmounts its mount; a busy volume stays mounted
//   ForceUnmount  detaches its mount from the tree at once
//   Eject         the whole disk's mounts, then its loop devices
//   Unlock        opens the encrypted (LUKS) container with the passphrase, which is only
//                 handed on in memory: never logged or stored
enum class DiskCommandKind { Mount, Unmount, ForceUnmount, Eject, Unlock };
struct DiskCommand {
  DiskCommandKind kind = DiskCommandKind::Mount;
  std::string id;
  std::string_view passphrase;  // Unlock only
};

// The connection flags a manager can be observed on.
enum class ConnectionKey { IsConnected, ConnectionInProgress };

class VolumeFileManager : public Archivable {
 public:
  using Observer = std::function<void(ConnectionKey)>;
  using ObserverToken = uint64_t;

  ~VolumeFileManager() override = default;

  // ---- Identity ----
  virtual bool isLocalFileSystem() const = 0;
  virtual bool isHalvoAgentCompatible() const = 0;
  virtual bool isExternalManager() const = 0;
  // A new, unconnected manager of the same class (a copied volume's own).
  virtual std::shared_ptr<VolumeFileManager> newUnconnectedManager() const = 0;
  virtual std::string hostName() const = 0;
  virtual uint32_t osVersion() const = 0;  // packed, 0x1040 is 10.4.0
  virtual std::string defaultUserPath() const = 0;

  // ---- Capabilities and settings ----
  virtual bool supportsSmartScan() const = 0;
  virtual bool detectsAPFSEncryption() const = 0;
  virtual bool trustCaseSensitivity() const = 0;
  virtual bool supportsHFSAttributes() const = 0;
  virtual bool supportsVolumeOwnership() const = 0;
  virtual bool supportsVolumeMounting() const = 0;
  virtual bool supportsDiskImageMounting() const = 0;
  virtual bool retrievesIcons() const = 0;
  virtual bool isRunningWithRootPrivileges() const = 0;
  // A manager's own answer to whether its names are case-sensitive; none when it has none.
  virtual std::optional<bool> caseSensitive() const = 0;
  virtual uint32_t optimalCopyBufferSize() const = 0;
  virtual uint32_t maximumCopyBufferSize() const = 0;
  virtual uint64_t altAPIBehaviors() const = 0;
  virtual void setAltAPIBehaviors(uint64_t bits) = 0;
  virtual bool wakeOnLanCapable() const = 0;
  virtual bool wakeOnLanEnabled() const = 0;
  virtual void setWakeOnLanEnabled(bool on) = 0;
  virtual bool auditEnabled() const = 0;
  virtual void setAuditEnabled(bool on) = 0;
  virtual void setVolumeScanTimeout(double seconds) = 0;
  // The calling thread's last error.
  virtual int32_t lastError() const = 0;

  // ---- Connection ----
  // connect answers isConnected afterwards.
  virtual bool connect() = 0;
  virtual void disconnect() = 0;
  bool isConnected() const;
  bool connectionInProgress() const;
  bool securityViolated() const;
  // Calls `observer` with each key at once (the initial notification), then on every change.
  ObserverToken addConnectionObserver(Observer observer);
  void removeConnectionObserver(ObserverToken token);

  // ---- Batches ----
  virtual uint64_t beginCompoundTask(int32_t kind, const std::string& path) = 0;
  virtual void endCompoundTask(uint64_t token, bool success) = 0;

  // ---- Volumes ----
  virtual VolumeParmsAnswer getParmsForVolumeAtPath(const std::string& path) = 0;
  virtual VolumeInfoAnswer getInfoForVolumeAtPath(const std::string& path) = 0;
  virtual int16_t getMountInfoSizeForVolume(int16_t volume) = 0;
  virtual Bytes getVolMountInfoForVolume(int16_t volume) = 0;
  virtual std::optional<std::string> getURLForServerVolumePath(const std::string& path) = 0;
  virtual StatfsAnswer statfsPath(const std::string& path) = 0;
  virtual std::optional<std::string> fileSystemFormatStringForNSPath(const std::string& path) = 0;
  // The disk information dictionary; empty when nothing could be learned.
  virtual Value getDetailedDiskInformation(const std::string& path) = 0;
  virtual std::vector<std::string> mountedLocalVolumePaths() = 0;
  // The UUID of the volume mounted at `path`, read from the file system itself.
  virtual std::optional<std::string> volumeUUIDAtPath(const std::string& path) = 0;
  virtual ServerMountAnswer mountVolumeWithURL(const std::string& url, const std::optional<std::string>& user,
                                               const std::optional<std::string>& password) = 0;
  virtual void unmountVolumeAtPath(const std::string& path, bool isServer) = 0;
  virtual std::optional<std::string> mountDMGAtPath(const std::string& image, const std::string& password,
                                                    const std::vector<std::string>& arguments) = 0;
  [[nodiscard]] virtual int32_t enablePermissionsOnVolume(const std::string& path) = 0;
  [[nodiscard]] virtual int32_t disablePermissionsOnVolume(const std::string& path) = 0;

  // ---- Aliases ----
  virtual std::optional<Bytes> aliasObjectFromNSPath(const std::string& path) = 0;
  virtual std::optional<std::string> getNSPathFromAliasObject(const Bytes& alias, bool passively) = 0;

  // ---- Items ----
  virtual ItemExistenceAnswer fileExistsAtPath(const std::string& path) = 0;
  virtual std::optional<Bytes> contentsAtPath(const std::string& path) = 0;
  virtual std::optional<std::vector<std::string>> directoryContentsAtPath(const std::string& path) = 0;
  // The item's attribute record, made by this manager; nothing when it cannot collect it
  // (the collection's code is the last error).
  virtual std::optional<FileAttributeInfo> fileAttributeInfoAtPath(const std::string& path) = 0;
  // The file number of the item itself (fileAttributesAtPath:traverseLink: NO).
  virtual std::optional<uint64_t> fileNumberAtPath(const std::string& path) = 0;
  virtual bool isWritableFileAtPath(const std::string& path) = 0;
  [[nodiscard]] virtual bool createFileAtPath(const std::string& path, const std::optional<Bytes>& contents) = 0;
  [[nodiscard]] virtual bool removeFileAtPath(const std::string& path) = 0;

  // ---- Tools ----
  virtual ShellTaskAnswer executeShellTaskWithOutput(const std::string& tool,
                                                     const std::vector<std::string>& arguments) = 0;
  [[nodiscard]] virtual int32_t executeShellTaskWaitForResult(const std::string& tool,
                                                              const std::vector<std::string>& arguments) = 0;
  // Status only: 0, or an errno of the manager's platform.
  [[nodiscard]] virtual int32_t runDiskCommand(const DiskCommand& command) = 0;
  // Whether names in the folder are told apart by case, found on the manager's machine:
  // 1 case-sensitive, 0 not, -1 cannot tell (a probe file is made only where needed, and
  // removed only when the test made it).
  virtual int32_t testCaseSensitivityAtPath(const std::string& folder) = 0;

  // ---- Change observers ----
  virtual void removeFileSystemObserverRootedByPath(const std::string& path) = 0;
  virtual void pauseFileSystemObserverForPath(const std::string& path) = 0;
  virtual void resumeFileSystemObserverForPath(const std::string& path) = 0;

  // ---- Icons and serialization ----
  virtual std::optional<ops::Icon> iconForFile(const std::string& path) = 0;
  virtual std::optional<ops::Icon> iconForComputer() = 0;
  virtual std::optional<ops::Icon> iconForFileType(const std::string& typeCode) = 0;
  virtual std::optional<Bytes> serializedObject(const Value& object) = 0;

 protected:
  // Sets the flags and notifies the observers of the keys that changed.
  void setConnectionState(bool connected, bool inProgress);

 private:
  void notify(ConnectionKey key);

  mutable std::mutex stateMutex_;  // a leaf: the flags and the observer table
  bool connected_ = false;
  bool inProgress_ = false;
  bool securityViolated_ = false;
  ObserverToken nextToken_ = 1;
  std::vector<std::pair<ObserverToken, std::shared_ptr<const Observer>>> observers_;
};

}  // namespace ha::pane
