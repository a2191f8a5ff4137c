/*
 * Answers the volume model's calls by running the matching ops function against the held
 * VLFileManager. A typical method goes through performInProcess with lastError_, a selector-style
 * name and its audit arguments, then reshapes the outcome into the model's answer type. Settings,
 * host identity and connection calls go straight to the manager and leave lastError_ alone, as
 * does serializedObject. Passwords enter the audit as AuditArg::secret() and a mount URL in
 * redacted form. The end of the code holds a mutex-guarded shared instance, made and connected on
 * demand.
 */
#include "pane/model/local_volume_file_manager.h"

#include <mutex>

#include "base/archive/archive_registry.h"
#include "filemanager/ops/alias_objects.h"
#include "filemanager/macfs/case_sensitivity_probe.h"
#include "filemanager/ops/directory_contents.h"
#include "filemanager/ops/disk_commands.h"
#include "filemanager/ops/disk_images.h"
#include "filemanager/ops/disk_information.h"
#include "filemanager/ops/edge.h"
#include "pane/model/in_process_operation.h"
#include "filemanager/ops/item_attributes.h"
#include "filemanager/ops/item_creation.h"
#include "filemanager/ops/local_volumes.h"
#include "filemanager/ops/observers.h"
#include "filemanager/ops/packages.h"
#include "filemanager/ops/paths.h"
#include "filemanager/ops/posix_calls.h"
#include "filemanager/ops/records.h"
#include "filemanager/ops/removal.h"
#include "filemanager/ops/server_mounts.h"
#include "filemanager/ops/shell_tasks.h"
#include "filemanager/ops/volume_permissions.h"
#include "filemanager/ops/volume_records.h"
#include "pane/model/file_attribute_read.h"
#include "platform/disk_identity.h"

namespace ha::pane {
namespace {

// Packs tool and mount arguments into the Value array the ops functions take, in order; an empty
// list gives an empty array, not an absent value.
Value stringArray(const std::vector<std::string>& items) {
  Value::Array a;
  for (const auto& s : items) a.emplace_back(s);
  return Value(std::move(a));
}

AuditArg pathArg(const std::string& path) { return AuditArg::text(path); }

}  // namespace

LocalVolumeFileManager::LocalVolumeFileManager() : manager_(VLFileManager::create()) {}

LocalVolumeFileManager::LocalVolumeFileManager(std::shared_ptr<VLFileManager> manager)
    : manager_(std::move(manager)) {}

bool LocalVolumeFileManager::registerArchiveClass() {
  ArchiveRegistry& registry = ArchiveRegistry::shared();
  // A second add is avoided by looking the name up first, so a repeated call answers true without
  // touching the registry.
  if (registry.find(kArchiveClassName)) return true;
  // An archived manager carries no state: nothing is written, and reading makes a new one.
  ArchiveClass c;
  c.chain = {{kArchiveClassName, 0}, {"NSFileManager", 0}, {"NSObject", 0}};
  c.encodeSequential = [](const Archivable&, SequentialArchiveWriter&) { return true; };
  // The decoded manager has the settings VLFileManager::create() gives and is not connected; those
  // of the archived one are lost, and the caller must connect() it.
  c.decodeSequential = [](SequentialArchiveReader&) -> std::shared_ptr<Archivable> {
    return std::make_shared<LocalVolumeFileManager>();
  };
  c.encodeKeyed = [](const Archivable&, KeyedArchiveWriter&) { return true; };
  c.decodeKeyed = [](KeyedArchiveReader&) -> std::shared_ptr<Archivable> {
    return std::make_shared<LocalVolumeFileManager>();
  };
  return registry.add(std::move(c));
}

// Takes nothing over from this object: the new manager has its own VLFileManager, settings and
// last error.
std::shared_ptr<VolumeFileManager> LocalVolumeFileManager::newUnconnectedManager() const {
  return std::make_shared<LocalVolumeFileManager>();
}

std::string LocalVolumeFileManager::hostName() const { return VLFileManager::hostName(); }
uint32_t LocalVolumeFileManager::osVersion() const { return manager_->osVersion(); }
std::string LocalVolumeFileManager::defaultUserPath() const { return manager_->defaultUserPath(); }

// Fetches the settings again at each call instead of keeping a copy, and the capability queries
// below go through it.
bool LocalVolumeFileManager::capability(Capability c) const { return manager_->settings()->capability(c); }
bool LocalVolumeFileManager::supportsSmartScan() const { return capability(Capability::supportsSmartScan); }
bool LocalVolumeFileManager::detectsAPFSEncryption() const { return capability(Capability::detectsAPFSEncryption); }
bool LocalVolumeFileManager::trustCaseSensitivity() const { return capability(Capability::trustCaseSensitivity); }
bool LocalVolumeFileManager::supportsHFSAttributes() const { return capability(Capability::supportsHFSAttributes); }
bool LocalVolumeFileManager::supportsVolumeOwnership() const {
  return capability(Capability::supportsVolumeOwnership);
}
bool LocalVolumeFileManager::supportsVolumeMounting() const { return capability(Capability::supportsVolumeMounting); }
bool LocalVolumeFileManager::supportsDiskImageMounting() const {
  return capability(Capability::supportsDiskImageMounting);
}
bool LocalVolumeFileManager::retrievesIcons() const { return ops::retrievesIcons(); }
bool LocalVolumeFileManager::isRunningWithRootPrivileges() const { return VLFileManager::isRunningWithRootPrivileges(); }
uint32_t LocalVolumeFileManager::optimalCopyBufferSize() const { return manager_->settings()->optimalCopyBufferSize(); }
uint32_t LocalVolumeFileManager::maximumCopyBufferSize() const { return VLFileManager::maximumCopyBufferSize(); }
uint64_t LocalVolumeFileManager::altAPIBehaviors() const { return manager_->settings()->altAPIBehaviors(); }
void LocalVolumeFileManager::setAltAPIBehaviors(uint64_t bits) {
  // The change is handed over as a function that edits the Settings object, instead of building a
  // new one here. The bits are captured by value, so the function does not depend on this call's
  // frame.
  manager_->updateSettings([bits](VLFileManager::Settings& s) { s.setAltAPIBehaviors(bits); });
}
bool LocalVolumeFileManager::auditEnabled() const { return manager_->auditEnabled(); }
void LocalVolumeFileManager::setAuditEnabled(bool on) { manager_->setAuditEnabled(on); }
void LocalVolumeFileManager::setVolumeScanTimeout(double seconds) {
  manager_->updateSettings([seconds](VLFileManager::Settings& s) { s.volumeScanTimeout = seconds; });
}
// Reading does not reset the code: a second call gives the same value until an operation stores
// another.
int32_t LocalVolumeFileManager::lastError() const { return lastError_.load(); }

bool LocalVolumeFileManager::connect() {
  const bool connected = manager_->connect();
  // The result is recorded even when it is false, so a failed connect also clears an earlier
  // connected state.
  setConnectionState(connected, false);
  return connected;
}

void LocalVolumeFileManager::disconnect() {
  manager_->disconnect();
  setConnectionState(false, false);
}

// The kind is dropped, and the number returned is whatever VLFileManager's static call gives, cast
// to the model's token type.
uint64_t LocalVolumeFileManager::beginCompoundTask(int32_t, const std::string& path) {
  return uint64_t(VLFileManager::beginCompoundTask(path));
}
// The token is not passed on: this call cannot say which of two open tasks it ends.
void LocalVolumeFileManager::endCompoundTask(uint64_t, bool success) { VLFileManager::endCompoundTask(success); }

// The pattern for many operations here: perform, store the code it leaves, then copy the outcome's
// fields into a plain answer. The code in the answer is the operation's own result and is returned
// beside what lastError_ now holds.
VolumeParmsAnswer LocalVolumeFileManager::getParmsForVolumeAtPath(const std::string& path) {
  auto r = performInProcess(lastError_, *manager_, "getParms:andDevicePath:forVolumeAtPath:", {pathArg(path)},
                        ops::getParmsForVolumeAtPath, ops::OptionalPath(path));
  return {r.code, r.parms, r.devicePath()};
}

VolumeInfoAnswer LocalVolumeFileManager::getInfoForVolumeAtPath(const std::string& path) {
  auto r = performInProcess(lastError_, *manager_, "getInfoForVolumeAtPath:infoBlock:name:rootFolder:", {pathArg(path)},
                        ops::getInfoForVolumeAtPath, ops::OptionalPath(path));
  return {r.code, r.info, r.name, r.rootPath};
}

int16_t LocalVolumeFileManager::getMountInfoSizeForVolume(int16_t volume) {
  return performInProcess(lastError_, *manager_, "getMountInfoSizeForVolume:", {AuditArg::plain(std::to_string(volume))},
                      ops::getMountInfoSizeForVolume, volume);
}

// No volume here has a mount-information record (see getMountInfoSizeForVolume).
Bytes LocalVolumeFileManager::getVolMountInfoForVolume(int16_t) { return {}; }

std::optional<std::string> LocalVolumeFileManager::getURLForServerVolumePath(const std::string& path) {
  return performInProcess(lastError_, *manager_, "getURLForServerVolumePath:result:", {pathArg(path)},
                      ops::getURLForServerVolumePath, ops::OptionalPath(path))
      .url;
}

StatfsAnswer LocalVolumeFileManager::statfsPath(const std::string& path) {
  auto r = performInProcess(lastError_, *manager_, "statfsPath:result:", {pathArg(path)}, ops::statfsPath, ops::CPath(path));
  return {r.result, r.record};
}

std::optional<std::string> LocalVolumeFileManager::fileSystemFormatStringForNSPath(const std::string& path) {
  return performInProcess(lastError_, *manager_, "fileSystemFormatStringForNSPath:", {pathArg(path)},
                      ops::fileSystemFormatStringForNSPath, ops::OptionalPath(path));
}

Value LocalVolumeFileManager::getDetailedDiskInformation(const std::string& path) {
  return performInProcess(lastError_, *manager_, "getDetailedDiskInformation:", {pathArg(path)}, ops::getDetailedDiskInformation,
                      std::optional<std::string>(path))
      .dictionary;
}

std::vector<std::string> LocalVolumeFileManager::mountedLocalVolumePaths() {
  auto r = performInProcess(lastError_, *manager_, "mountedLocalVolumePaths", {}, ops::mountedLocalVolumePaths);
  // An absent list and an empty one look alike to the caller from here on.
  return r.paths.value_or(std::vector<std::string>{});
}

std::optional<std::string> LocalVolumeFileManager::volumeUUIDAtPath(const std::string& path) {
  // Goes through the method above, so the audit name is getDetailedDiskInformation: and lastError_
  // holds that call's code.
  const Value info = getDetailedDiskInformation(path);
  const Value* uuid = info.find("DAVolumeUUID");
  // A missing key and an empty string both count as no UUID, which spares callers a separate test
  // for an empty identifier.
  if (!uuid || uuid->stringValue().empty()) return std::nullopt;
  return uuid->stringValue();
}

ServerMountAnswer LocalVolumeFileManager::mountVolumeWithURL(const std::string& url,
                                                             const std::optional<std::string>& user,
                                                             const std::optional<std::string>& password) {
  // The URL is audited in redacted form because a URL may carry credentials, and the password as a
  // secret. The operation itself gets the full URL and both optionals, so it can tell an absent
  // user from an empty one even though both are audited as empty text.
  auto r = performInProcess(lastError_, *manager_, "mountVolumeWithURL:userName:password:result:",
                        {AuditArg::text(ops::redactedURL(url)), AuditArg::text(user.value_or("")), AuditArg::secret()},
                        ops::mountVolumeWithURL, std::optional<std::string>(url), user, password,
                        ops::ServerMountTiming{});
  return {r.code, r.volume};
}

void LocalVolumeFileManager::unmountVolumeAtPath(const std::string& path, bool isServer) {
  performInProcess(lastError_, *manager_, "unmountVolumeAtPath:isServer:", {pathArg(path)}, ops::unmountVolumeAtPath,
               std::optional<std::string>(path), isServer);
}

std::optional<std::string> LocalVolumeFileManager::mountDMGAtPath(const std::string& image,
                                                                  const std::string& password,
                                                                  const std::vector<std::string>& arguments) {
  // The password is passed as a present optional even when it is empty. The additional arguments
  // are left out of the audit arguments.
  return performInProcess(lastError_, *manager_, "mountDMGAtPath:withPassword:additionalArguments:",
                      {pathArg(image), AuditArg::secret()}, ops::mountDMGAtPath, std::optional<std::string>(image),
                      std::optional<std::string>(password), stringArray(arguments));
}

int32_t LocalVolumeFileManager::enablePermissionsOnVolume(const std::string& path) {
  return performInProcess(lastError_, *manager_, "enablePermissionsOnVolume:", {pathArg(path)}, ops::enablePermissionsOnVolume,
                      std::optional<std::string>(path));
}

int32_t LocalVolumeFileManager::disablePermissionsOnVolume(const std::string& path) {
  return performInProcess(lastError_, *manager_, "disablePermissionsOnVolume:", {pathArg(path)}, ops::disablePermissionsOnVolume,
                      std::optional<std::string>(path));
}

std::optional<Bytes> LocalVolumeFileManager::aliasObjectFromNSPath(const std::string& path) {
  return performInProcess(lastError_, *manager_, "aliasObjectFromNSPath:", {pathArg(path)}, ops::aliasObjectFromNSPath,
                      std::optional<std::string>(path));
}

std::optional<std::string> LocalVolumeFileManager::getNSPathFromAliasObject(const Bytes& alias, bool passively) {
  // The audit gets the passively flag but not the alias bytes.
  return performInProcess(lastError_, *manager_, "getNSPathFromAliasObject:passively:", {AuditArg::plain(passively ? "YES" : "NO")},
                      ops::getNSPathFromAliasObject, std::optional<Bytes>(alias), passively);
}

ItemExistenceAnswer LocalVolumeFileManager::fileExistsAtPath(const std::string& path) {
  auto e = performInProcess(lastError_, *manager_, "fileExistsAtPath:isDirectory:isSymbolicLink:isPackage:", {pathArg(path)},
                        ops::fileExistsAtPath, path);
  ItemExistenceAnswer a{e.exists, e.isDirectory, e.isSymbolicLink, false};
  // The package test runs only for a real directory: a file, a missing item or a symbolic link to
  // a folder keeps isPackage false. It calls the ops function directly, so lastError_ still holds
  // the code of the existence check.
  if (e.exists && e.isDirectory && !e.isSymbolicLink)
    a.isPackage = ops::isFilePackageAtPath(*manager_, manager_->store(), path).value;
  return a;
}

std::optional<Bytes> LocalVolumeFileManager::contentsAtPath(const std::string& path) {
  return performInProcess(lastError_, *manager_, "contentsAtPath:", {pathArg(path)}, ops::contentsAtPath, path);
}

std::optional<std::vector<std::string>> LocalVolumeFileManager::directoryContentsAtPath(const std::string& path) {
  return performInProcess(lastError_, *manager_, "directoryContentsAtPath:", {pathArg(path)}, ops::directoryContentsAtPath, path);
}

std::optional<FileAttributeInfo> LocalVolumeFileManager::fileAttributeInfoAtPath(const std::string& path) {
  // This read returns its value and code together without performInProcess, so the code is stored
  // by hand; leaving that out would let lastError() report an earlier call.
  auto read = fileattr::readFileAttributes(*manager_, path);
  lastError_.store(read.leaves.value());
  return std::move(read.value);
}

std::optional<uint64_t> LocalVolumeFileManager::fileNumberAtPath(const std::string& path) {
  // The false is traverseLink: for a symbolic link the inode is the link's own, not its target's.
  auto a = performInProcess(lastError_, *manager_, "fileAttributesAtPath:traverseLink:", {pathArg(path)}, ops::fileAttributesAtPath,
                        path, false);
  if (!a) return std::nullopt;
  return a->metadata.status.inode;
}

bool LocalVolumeFileManager::isWritableFileAtPath(const std::string& path) {
  return performInProcess(lastError_, *manager_, "isWritableFileAtPath:", {pathArg(path)}, ops::isWritableFileAtPath, path);
}

bool LocalVolumeFileManager::createFileAtPath(const std::string& path, const std::optional<Bytes>& contents) {
  return performInProcess(lastError_, *manager_, "createFileAtPath:contents:attributes:", {pathArg(path)}, ops::createFileAtPath, path,
                      contents, ops::CreationAttributes{});
}

bool LocalVolumeFileManager::removeFileAtPath(const std::string& path) {
  return performInProcess(lastError_, *manager_, "removeFileAtPath:handler:", {pathArg(path)}, ops::removeFileAtPath, path);
}

ShellTaskAnswer LocalVolumeFileManager::executeShellTaskWithOutput(const std::string& tool,
                                                                   const std::vector<std::string>& arguments) {
  // Of the command, the tool's path is audited but its arguments are not.
  auto r = performInProcess(lastError_, *manager_, "executeShellTaskAtPath:withArguments:withOutput:", {pathArg(tool)},
                        ops::executeShellTaskAtPathWithArgumentsWithOutput, std::optional<std::string>(tool),
                        stringArray(arguments));
  return {r.status, r.output};
}

int32_t LocalVolumeFileManager::executeShellTaskWaitForResult(const std::string& tool,
                                                              const std::vector<std::string>& arguments) {
  return performInProcess(lastError_, *manager_, "executeShellTaskAtPath:withArguments:waitForResult:", {pathArg(tool)},
                      ops::executeShellTaskAtPathWithArgumentsWaitForResult, std::optional<std::string>(tool),
                      stringArray(arguments), true);
}

int32_t LocalVolumeFileManager::runDiskCommand(const DiskCommand& c) {
  VLFileManager& fm = *manager_;
  const AuditArg id = AuditArg::text(c.id);
  // Mount, eject and unlock act on the identifier alone and return inside the switch. The two
  // unmount kinds break out to the code below, which first needs a mount point.
  switch (c.kind) {
    case DiskCommandKind::Mount:
      return performInProcess(lastError_, fm, "mountVolumeWithUUID:", {id}, ops::mountVolumeWithUUID, c.id).code;
    case DiskCommandKind::Eject:
      // Eject is not forced from here; the audit text and the argument both say so and must change
      // together.
      return performInProcess(lastError_, fm, "ejectDisk:force:", {id, AuditArg::plain("NO")}, ops::ejectDisk, c.id, false);
    case DiskCommandKind::Unlock:
      return performInProcess(lastError_, fm, "unlockEncryptedVolume:passphrase:", {id, AuditArg::secret()},
                          ops::unlockEncryptedVolume, c.id, c.passphrase);
    // A kind added without a case would fall through to the plain unmount at the end; with no
    // default label a compiler can warn about it.
    case DiskCommandKind::Unmount:
    case DiskCommandKind::ForceUnmount:
      break;
  }
  // An unmount names the volume; it acts on where the volume is mounted now.
  const auto disk = diskIdentity(c.id);
  // 2 is returned when the identifier yields no disk, 22 when the disk is found but has no mount
  // point. Both return before performInProcess, so no operation runs and lastError_ keeps its
  // earlier code.
  if (!disk || !disk->mountPoint) return disk ? 22 : 2;
  if (c.kind == DiskCommandKind::ForceUnmount)
    return performInProcess(lastError_, fm, "forceUnmountVolumeAtPath:", {pathArg(*disk->mountPoint)}, ops::forceUnmountVolumeAtPath,
                        *disk->mountPoint);
  // The false is isServer: the volume was looked up as a disk, not as a server mount.
  return performInProcess(lastError_, fm, "unmountVolumeAtPath:isServer:", {pathArg(*disk->mountPoint)}, ops::unmountVolumeAtPath,
                      std::optional<std::string>(disk->mountPoint), false);
}

// A question, not an operation that fails: "cannot tell" is its answer -1, so the volume
// file manager's last error stays what the call before it left, and its code goes nowhere.
int32_t LocalVolumeFileManager::testCaseSensitivityAtPath(const std::string& folder) {
  return ops::perform(*manager_, "testCaseSensitivityAtPath:", {pathArg(folder)},
                      [](VLFileManager&, macfs::Store&, const std::string& at) {
                        // Adapts a probe that takes just a folder to the shape perform calls, with
                        // manager and store in front, and reports a fixed code of 0 with it.
                        return ops::Outcome<int32_t>{macfs::testCaseSensitivityAtPath(at), ops::LastError::code(0)};
                      },
                      folder)
      .value;
}

void LocalVolumeFileManager::removeFileSystemObserverRootedByPath(const std::string& path) {
  performInProcess(lastError_, *manager_, "removeFileSystemObserverRootedByPath:", {pathArg(path)},
               ops::removeFileSystemObserverRootedByPath, ops::ObserverPath(path));
}

void LocalVolumeFileManager::pauseFileSystemObserverForPath(const std::string& path) {
  performInProcess(lastError_, *manager_, "pauseFileSystemObserverForPath:", {pathArg(path)}, ops::pauseFileSystemObserverForPath,
               ops::ObserverPath(path));
}

void LocalVolumeFileManager::resumeFileSystemObserverForPath(const std::string& path) {
  performInProcess(lastError_, *manager_, "resumeFileSystemObserverForPath:", {pathArg(path)}, ops::resumeFileSystemObserverForPath,
               ops::ObserverPath(path));
}

std::optional<ops::Icon> LocalVolumeFileManager::iconForFile(const std::string& path) {
  return performInProcess(lastError_, *manager_, "iconForFile:", {pathArg(path)}, ops::iconForFile, path);
}

std::optional<ops::Icon> LocalVolumeFileManager::iconForComputer() {
  return performInProcess(lastError_, *manager_, "iconForComputer", {}, ops::iconForComputer, ops::systemIconsFolder());
}

std::optional<ops::Icon> LocalVolumeFileManager::iconForFileType(const std::string& typeCode) {
  return performInProcess(lastError_, *manager_, "iconForFileType:", {AuditArg::text(typeCode)}, ops::iconForFileType, typeCode);
}

std::optional<Bytes> LocalVolumeFileManager::serializedObject(const Value& object) {
  // Runs outside performInProcess, so lastError_ keeps the code of an earlier call even when this
  // returns nothing.
  return ops::serializedObject(*manager_, object);
}

namespace {
// Guards gShared; held while the first manager is made, so two threads cannot create one each.
std::mutex gSharedMutex;
std::shared_ptr<VolumeFileManager> gShared;
}  // namespace

std::shared_ptr<VolumeFileManager> sharedLocalFileManager() {
  std::lock_guard l(gSharedMutex);
  if (!gShared) {
    gShared = std::make_shared<LocalVolumeFileManager>();
    // Runs under the lock, so other callers wait for the first connection and do not get a manager
    // that is still connecting. The manager is kept whatever connect() returns, and later calls do
    // not try again. Code reached from connect() must not call this function, since the mutex is
    // not recursive.
    gShared->connect();
  }
  return gShared;
}

void setSharedLocalFileManager(std::shared_ptr<VolumeFileManager> manager) {
  // Callers that fetched the previous manager keep it alive through their own shared pointers and
  // go on using it; the replacement reaches later callers.
  std::lock_guard l(gSharedMutex);
  gShared = std::move(manager);
}

}  // namespace ha::pane
