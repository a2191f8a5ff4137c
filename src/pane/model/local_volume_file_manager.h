/*
 * Declares the manager that answers the volume model's questions for the local machine by
 * forwarding them to a held VLFileManager. Identity and capability answers are constants or come
 * from that manager and its settings, while file, volume, icon and disk operations mostly leave
 * their code in lastError_, to be read through lastError() right after the call. connect() and
 * disconnect() drive the held manager and record the state in the base class. At the end stand the
 * accessors for one process-wide instance, which is connected when made, unlike an instance
 * constructed directly.
 */
#pragma once
// The volume model's view of this machine: a VLFileManager of its own, each call one
// operation of the file side with its audit lines and last error, as a client's would be.
// Identity: local, not agent-compatible, not external. An archived local manager carries
// no state (class "VLFileManager"); decoding one makes a new, unconnected manager.
#include <atomic>
#include <cstdint>
#include <memory>

#include "filemanager/core/file_manager.h"
#include "pane/model/volume_file_manager.h"

namespace ha::pane {

class LocalVolumeFileManager : public VolumeFileManager {
 public:
  // The name written to archives differs from the C++ class name; registerArchiveClass() registers
  // under this same constant, so an archived manager finds its decoder.
  static constexpr const char* kArchiveClassName = "VLFileManager";

  // Makes a VLFileManager of its own; connect() is left to the caller.
  LocalVolumeFileManager();
  // Shares the given manager, settings included. It must not be null, as the methods dereference
  // it.
  explicit LocalVolumeFileManager(std::shared_ptr<VLFileManager> manager);

  VLFileManager& manager() const { return *manager_; }

  // Makes the class decodable from archives (idempotent).
  static bool registerArchiveClass();

  std::string archiveClassName() const override { return kArchiveClassName; }
  // Identity, not content: two local managers compare unequal even if they share one
  // VLFileManager.
  bool isEqualTo(const Archivable& other) const override { return &other == this; }

  bool isLocalFileSystem() const override { return true; }
  bool isHalvoAgentCompatible() const override { return false; }
  bool isExternalManager() const override { return false; }
  std::shared_ptr<VolumeFileManager> newUnconnectedManager() const override;
  std::string hostName() const override;
  uint32_t osVersion() const override;
  std::string defaultUserPath() const override;

  bool supportsSmartScan() const override;
  bool detectsAPFSEncryption() const override;
  bool trustCaseSensitivity() const override;
  bool supportsHFSAttributes() const override;
  bool supportsVolumeOwnership() const override;
  bool supportsVolumeMounting() const override;
  bool supportsDiskImageMounting() const override;
  bool retrievesIcons() const override;
  bool isRunningWithRootPrivileges() const override;
  // Gives no answer for the machine as a whole; testCaseSensitivityAtPath() asks about one folder.
  std::optional<bool> caseSensitive() const override { return std::nullopt; }
  uint32_t optimalCopyBufferSize() const override;
  uint32_t maximumCopyBufferSize() const override;
  uint64_t altAPIBehaviors() const override;
  void setAltAPIBehaviors(uint64_t bits) override;
  bool wakeOnLanCapable() const override { return false; }
  bool wakeOnLanEnabled() const override { return false; }
  // Ignored, so wakeOnLanEnabled() stays false after a call with true.
  void setWakeOnLanEnabled(bool) override {}
  bool auditEnabled() const override;
  void setAuditEnabled(bool on) override;
  void setVolumeScanTimeout(double seconds) override;
  // One slot for the whole object: a later call, from another thread too, can overwrite it, so
  // read it straight after the call it belongs to.
  int32_t lastError() const override;

  bool connect() override;
  void disconnect() override;

  // The kind plays no part here, and endCompoundTask() does not look at the token.
  uint64_t beginCompoundTask(int32_t kind, const std::string& path) override;
  void endCompoundTask(uint64_t token, bool success) override;

  VolumeParmsAnswer getParmsForVolumeAtPath(const std::string& path) override;
  VolumeInfoAnswer getInfoForVolumeAtPath(const std::string& path) override;
  int16_t getMountInfoSizeForVolume(int16_t volume) override;
  Bytes getVolMountInfoForVolume(int16_t volume) override;
  std::optional<std::string> getURLForServerVolumePath(const std::string& path) override;
  StatfsAnswer statfsPath(const std::string& path) override;
  std::optional<std::string> fileSystemFormatStringForNSPath(const std::string& path) override;
  Value getDetailedDiskInformation(const std::string& path) override;
  std::vector<std::string> mountedLocalVolumePaths() override;
  // Built on getDetailedDiskInformation(), so lastError() afterwards holds that call's code.
  std::optional<std::string> volumeUUIDAtPath(const std::string& path) override;
  ServerMountAnswer mountVolumeWithURL(const std::string& url, const std::optional<std::string>& user,
                                       const std::optional<std::string>& password) override;
  void unmountVolumeAtPath(const std::string& path, bool isServer) override;
  std::optional<std::string> mountDMGAtPath(const std::string& image, const std::string& password,
                                            const std::vector<std::string>& arguments) override;
  int32_t enablePermissionsOnVolume(const std::string& path) override;
  int32_t disablePermissionsOnVolume(const std::string& path) override;

  std::optional<Bytes> aliasObjectFromNSPath(const std::string& path) override;
  std::optional<std::string> getNSPathFromAliasObject(const Bytes& alias, bool passively) override;

  ItemExistenceAnswer fileExistsAtPath(const std::string& path) override;
  std::optional<Bytes> contentsAtPath(const std::string& path) override;
  std::optional<std::vector<std::string>> directoryContentsAtPath(const std::string& path) override;
  std::optional<FileAttributeInfo> fileAttributeInfoAtPath(const std::string& path) override;
  std::optional<uint64_t> fileNumberAtPath(const std::string& path) override;
  bool isWritableFileAtPath(const std::string& path) override;
  bool createFileAtPath(const std::string& path, const std::optional<Bytes>& contents) override;
  bool removeFileAtPath(const std::string& path) override;

  ShellTaskAnswer executeShellTaskWithOutput(const std::string& tool,
                                             const std::vector<std::string>& arguments) override;
  int32_t executeShellTaskWaitForResult(const std::string& tool, const std::vector<std::string>& arguments) override;
  // Returns the command's code; an unmount whose disk or mount point is not found returns early
  // and leaves lastError() as it was.
  int32_t runDiskCommand(const DiskCommand& command) override;
  int32_t testCaseSensitivityAtPath(const std::string& folder) override;

  void removeFileSystemObserverRootedByPath(const std::string& path) override;
  void pauseFileSystemObserverForPath(const std::string& path) override;
  void resumeFileSystemObserverForPath(const std::string& path) override;

  std::optional<ops::Icon> iconForFile(const std::string& path) override;
  std::optional<ops::Icon> iconForComputer() override;
  std::optional<ops::Icon> iconForFileType(const std::string& typeCode) override;
  std::optional<Bytes> serializedObject(const Value& object) override;

 private:
  bool capability(Capability c) const;

  // Shared, so a caller of the second constructor may keep using the same manager. It is not
  // reseated after construction, which keeps references from manager() valid for this object's
  // lifetime.
  std::shared_ptr<VLFileManager> manager_;
  // The code the latest call that set one left.
  std::atomic<int32_t> lastError_{0};
};

// The process's shared local manager, made and connected on first use; a host (or a test)
// may put another manager in its place.
std::shared_ptr<VolumeFileManager> sharedLocalFileManager();
// Null clears the slot, and the next sharedLocalFileManager() makes and connects a fresh one. A
// manager given here is not connected by this call.
void setSharedLocalFileManager(std::shared_ptr<VolumeFileManager> manager);

}  // namespace ha::pane
