#pragma once
// A scripted file manager for the volume model's tests: it answers from the volumes a test
// describes (a path belongs to the volume whose root is its longest prefix), records every
// call as "<call> <argument>", fails the calls a test names a number of times, and changes
// its connection state when told, notifying observers as a real manager does.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/archive/archive_registry.h"
#include "base/plist.h"
#include "pane/model/file_attribute_info.h"
#include "pane/model/volume_file_manager.h"

namespace ha::test {

struct FakeVolume {
  std::string root = "/";
  std::optional<std::string> name;
  int32_t serverAddress = 0;
  int32_t grade = 0;
  int32_t extendedAttributes = 0;
  uint64_t maxNameLength = 255;
  UTCDateTime created{0, 3000000000u, 0};
  uint64_t totalBytes = 1000000000, freeBytes = 250000000;
  uint32_t blockSize = 4096;
  uint16_t fileSystemID = 0x6578, signature = 0x7434;
  uint32_t mountFlags = 0;
  std::optional<std::pair<uint32_t, uint32_t>> formatCapabilities;  // capabilities, known mask
  std::optional<std::string> format = std::string("ext4");
  Value diskInformation = Value::dictionary();
  std::optional<std::string> serverURL;
  std::optional<Bytes> alias;
  int16_t volumeRefNum = -100;
  Bytes mountInfo;  // the volume mount information, in host order
};

class FakeFileManager : public pane::VolumeFileManager {
 public:
  static constexpr const char* kArchiveClassName = "FakeFileManager";

  struct Script {
    bool local = false, agentCompatible = false, external = true;
    bool connectSucceeds = true;
    bool detectsAPFSEncryption = false, trustCaseSensitivity = true, supportsSmartScan = true;
    bool supportsHFSAttributes = true;
    std::string hostName = "fake-host";
    std::string defaultUserPath = "/";
    std::vector<FakeVolume> volumes;
    // Answers mountVolumeWithURL (called without the fake's lock, so it may edit the
    // script); none: -36.
    std::function<pane::ServerMountAnswer(const std::string& url, const std::optional<std::string>& user,
                                          const std::optional<std::string>& password)>
        serverMount;
    uint32_t osVersion = 0x10F00;  // packed, 0x1040 is 10.4.0
    // Calls by name that fail this many more times (volume records -35, statfs -1, disk
    // information empty).
    std::map<std::string, int, std::less<>> failures;
    // Disk commands and shell tasks answer through these when set (else 0, and a failed
    // task); the case test answers `caseTest`.
    std::function<int32_t(const pane::DiskCommand&)> onDiskCommand;
    std::function<pane::ShellTaskAnswer(const std::string& tool, const std::vector<std::string>&)> onShellTask;
    int32_t caseTest = -1;
    // Item calls (existence, contents, listings, file numbers) answer from this real folder,
    // the fake's "/" standing for it; none answers nothing.
    std::optional<std::string> itemRoot;
    // Writability, whether files can be made, and the error a failed call leaves.
    bool writable = false, createsFiles = false;
    int32_t lastError = 0;
    bool rootPrivileges = false;
    uint32_t optimalCopyBuffer = 0x100000, maximumCopyBuffer = 0x8000000;
  };

  FakeFileManager() = default;
  explicit FakeFileManager(Script script) : script_(std::move(script)) {}

  void script(const std::function<void(Script&)>& edit) {
    std::lock_guard l(mutex_);
    edit(script_);
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(mutex_);
    return calls_;
  }
  size_t countCalls(std::string_view prefix) const {
    std::lock_guard l(mutex_);
    return size_t(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
  }
  // The connection changes as a remote manager's would, notifying the observers.
  void setConnected(bool connected) { setConnectionState(connected, false); }
  void setConnecting() { setConnectionState(false, true); }

  static bool registerArchiveClass() {
    ArchiveRegistry& registry = ArchiveRegistry::shared();
    if (registry.find(kArchiveClassName)) return true;
    return registry.add(dictionaryArchiveClass(
        {{kArchiveClassName, 0}, {"NSObject", 0}},
        [](const Archivable& o) {
          return Value::Dictionary{{"host", Value(static_cast<const FakeFileManager&>(o).hostName())}};
        },
        [](const Value::Dictionary& d) -> std::shared_ptr<Archivable> {
          auto fm = std::make_shared<FakeFileManager>();
          if (auto it = d.find("host"); it != d.end()) {
            fm->script([&](Script& s) { s.hostName = it->second.stringValue(); });
          }
          return fm;
        }));
  }

  std::string archiveClassName() const override { return kArchiveClassName; }
  bool isEqualTo(const Archivable& other) const override { return &other == this; }

  bool isLocalFileSystem() const override { return read([](const Script& s) { return s.local; }); }
  bool isHalvoAgentCompatible() const override { return read([](const Script& s) { return s.agentCompatible; }); }
  bool isExternalManager() const override { return read([](const Script& s) { return s.external; }); }
  std::shared_ptr<VolumeFileManager> newUnconnectedManager() const override {
    std::lock_guard l(mutex_);
    return std::make_shared<FakeFileManager>(script_);
  }
  std::string hostName() const override { return read([](const Script& s) { return s.hostName; }); }
  uint32_t osVersion() const override { return read([](const Script& s) { return s.osVersion; }); }
  std::string defaultUserPath() const override { return read([](const Script& s) { return s.defaultUserPath; }); }

  bool supportsSmartScan() const override { return read([](const Script& s) { return s.supportsSmartScan; }); }
  bool detectsAPFSEncryption() const override { return read([](const Script& s) { return s.detectsAPFSEncryption; }); }
  bool trustCaseSensitivity() const override { return read([](const Script& s) { return s.trustCaseSensitivity; }); }
  bool supportsHFSAttributes() const override { return read([](const Script& s) { return s.supportsHFSAttributes; }); }
  bool supportsVolumeOwnership() const override { return true; }
  bool supportsVolumeMounting() const override { return true; }
  bool supportsDiskImageMounting() const override { return false; }
  bool retrievesIcons() const override { return false; }
  bool isRunningWithRootPrivileges() const override { return read([](const Script& s) { return s.rootPrivileges; }); }
  std::optional<bool> caseSensitive() const override { return std::nullopt; }
  uint32_t optimalCopyBufferSize() const override { return read([](const Script& s) { return s.optimalCopyBuffer; }); }
  uint32_t maximumCopyBufferSize() const override { return read([](const Script& s) { return s.maximumCopyBuffer; }); }
  uint64_t altAPIBehaviors() const override {
    std::lock_guard l(mutex_);
    return altAPI_;
  }
  void setAltAPIBehaviors(uint64_t bits) override {
    std::lock_guard l(mutex_);
    altAPI_ = bits;
  }
  bool wakeOnLanCapable() const override { return false; }
  bool wakeOnLanEnabled() const override { return false; }
  void setWakeOnLanEnabled(bool) override {}
  bool auditEnabled() const override { return false; }
  void setAuditEnabled(bool) override {}
  void setVolumeScanTimeout(double) override {}
  int32_t lastError() const override { return read([](const Script& s) { return s.lastError; }); }

  bool connect() override {
    record("connect", "");
    const bool ok = read([](const Script& s) { return s.connectSucceeds; });
    if (ok) setConnectionState(true, false);
    return isConnected();
  }
  void disconnect() override {
    record("disconnect", "");
    setConnectionState(false, false);
  }

  uint64_t beginCompoundTask(int32_t kind, const std::string& path) override {
    record("beginCompoundTask", std::to_string(kind) + " " + path);
    return 7;
  }
  void endCompoundTask(uint64_t, bool success) override { record("endCompoundTask", success ? "YES" : "NO"); }

  pane::VolumeParmsAnswer getParmsForVolumeAtPath(const std::string& path) override {
    record("getParmsForVolumeAtPath", path);
    auto v = volumeFor(path, "getParmsForVolumeAtPath");
    if (!v) return {-35, {}, std::nullopt};
    pane::VolumeParmsAnswer a;
    a.code = 0;
    a.parms.vMVersion = 5;
    a.parms.vMServerAdr = v->serverAddress;
    a.parms.vMVolumeGrade = v->grade;
    a.parms.vMExtendedAttributes = v->extendedAttributes;
    a.parms.vMMaxNameLength = v->maxNameLength;
    return a;
  }
  pane::VolumeInfoAnswer getInfoForVolumeAtPath(const std::string& path) override {
    record("getInfoForVolumeAtPath", path);
    auto v = volumeFor(path, "getInfoForVolumeAtPath");
    if (!v) return {-35, {}, std::nullopt, std::nullopt};
    pane::VolumeInfoAnswer a;
    a.code = 0;
    a.info.createDate = v->created;
    a.info.totalBytes = v->totalBytes;
    a.info.freeBytes = v->freeBytes;
    a.info.blockSize = v->blockSize;
    a.info.totalBlocks = uint32_t(v->totalBytes / std::max<uint32_t>(v->blockSize, 1));
    a.info.freeBlocks = uint32_t(v->freeBytes / std::max<uint32_t>(v->blockSize, 1));
    a.info.filesystemID = v->fileSystemID;
    a.info.signature = v->signature;
    a.name = v->name;
    a.rootPath = v->root;
    return a;
  }
  int16_t getMountInfoSizeForVolume(int16_t volume) override {
    record("getMountInfoSizeForVolume", std::to_string(volume));
    auto v = volumeNumbered(volume);
    return v ? int16_t(v->mountInfo.size()) : 0;
  }
  Bytes getVolMountInfoForVolume(int16_t volume) override {
    record("getVolMountInfoForVolume", std::to_string(volume));
    auto v = volumeNumbered(volume);
    return v ? v->mountInfo : Bytes{};
  }
  std::optional<std::string> getURLForServerVolumePath(const std::string& path) override {
    record("getURLForServerVolumePath", path);
    auto v = volumeFor(path, "getURLForServerVolumePath");
    return v ? v->serverURL : std::nullopt;
  }
  pane::StatfsAnswer statfsPath(const std::string& path) override {
    record("statfsPath", path);
    auto v = volumeFor(path, "statfsPath");
    pane::StatfsAnswer a;
    if (!v) return a;
    a.result = 0;
    a.record.f_flags = v->mountFlags;
    std::strncpy(a.record.f_mntonname, v->root.c_str(), sizeof a.record.f_mntonname - 1);
    if (v->formatCapabilities) {
      a.record.f_reserved[5] = 1;
      a.record.f_reserved[6] = v->formatCapabilities->first;
      a.record.f_reserved[7] = v->formatCapabilities->second;
    }
    return a;
  }
  std::optional<std::string> fileSystemFormatStringForNSPath(const std::string& path) override {
    record("fileSystemFormatStringForNSPath", path);
    auto v = volumeFor(path, "fileSystemFormatStringForNSPath");
    return v ? v->format : std::nullopt;
  }
  Value getDetailedDiskInformation(const std::string& path) override {
    record("getDetailedDiskInformation", path);
    auto v = volumeFor(path, "getDetailedDiskInformation");
    return v ? v->diskInformation : Value::dictionary();
  }
  std::vector<std::string> mountedLocalVolumePaths() override {
    std::lock_guard l(mutex_);
    std::vector<std::string> roots;
    for (const auto& v : script_.volumes) roots.push_back(v.root);
    return roots;
  }
  std::optional<std::string> volumeUUIDAtPath(const std::string& path) override {
    auto info = getDetailedDiskInformation(path);
    const Value* uuid = info.find("DAVolumeUUID");
    return uuid ? std::optional<std::string>(uuid->stringValue()) : std::nullopt;
  }
  // Recorded as "mountVolumeWithURL <url> user=<user> password=<password>", each credential
  // only when given.
  pane::ServerMountAnswer mountVolumeWithURL(const std::string& url, const std::optional<std::string>& user,
                                             const std::optional<std::string>& password) override {
    record("mountVolumeWithURL",
           url + (user ? " user=" + *user : std::string()) + (password ? " password=" + *password : std::string()));
    auto answer = read([](const Script& s) { return s.serverMount; });
    return answer ? answer(url, user, password) : pane::ServerMountAnswer{-36, 0};
  }
  void unmountVolumeAtPath(const std::string& path, bool) override { record("unmountVolumeAtPath", path); }
  std::optional<std::string> mountDMGAtPath(const std::string& image, const std::string&,
                                            const std::vector<std::string>&) override {
    record("mountDMGAtPath", image);
    return std::nullopt;
  }
  int32_t enablePermissionsOnVolume(const std::string& path) override {
    record("enablePermissionsOnVolume", path);
    return 0;
  }
  int32_t disablePermissionsOnVolume(const std::string& path) override {
    record("disablePermissionsOnVolume", path);
    return 0;
  }

  std::optional<Bytes> aliasObjectFromNSPath(const std::string& path) override {
    record("aliasObjectFromNSPath", path);
    auto v = volumeFor(path, "aliasObjectFromNSPath");
    return v ? v->alias : std::nullopt;
  }
  std::optional<std::string> getNSPathFromAliasObject(const Bytes& alias, bool) override {
    record("getNSPathFromAliasObject", std::to_string(alias.size()));
    std::lock_guard l(mutex_);
    for (const auto& v : script_.volumes)
      if (v.alias == alias) return v.root;
    return std::nullopt;
  }

  pane::ItemExistenceAnswer fileExistsAtPath(const std::string& path) override {
    record("fileExistsAtPath", path);
    auto real = realPath(path);
    struct stat st {};
    if (!real || ::lstat(real->c_str(), &st) != 0) return {};
    return {true, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), false};
  }
  std::optional<Bytes> contentsAtPath(const std::string& path) override {
    record("contentsAtPath", path);
    auto real = realPath(path);
    if (!real || !std::filesystem::is_regular_file(*real)) return std::nullopt;
    std::ifstream in(*real, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    return Bytes(bytes.begin(), bytes.end());
  }
  std::optional<std::vector<std::string>> directoryContentsAtPath(const std::string& path) override {
    record("directoryContentsAtPath", path);
    auto real = realPath(path);
    std::error_code ec;
    if (!real || !std::filesystem::is_directory(*real, ec)) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(*real, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::shared_ptr<FileAttributeInfo> fileAttributeInfoAtPath(const std::string& path) override {
    record("fileAttributeInfoAtPath", path);
    auto v = volumeFor(path, "fileAttributeInfoAtPath");
    if (!v) return nullptr;
    auto info = std::make_shared<FileAttributeInfo>();
    info->fileCatalogInfoPtr()->volume = v->volumeRefNum;
    return info;
  }
  std::optional<uint64_t> fileNumberAtPath(const std::string& path) override {
    record("fileNumberAtPath", path);
    return std::nullopt;
  }
  bool isWritableFileAtPath(const std::string& path) override {
    record("isWritableFileAtPath", path);
    return read([](const Script& s) { return s.writable; });
  }
  bool createFileAtPath(const std::string& path, const std::optional<Bytes>&) override {
    record("createFileAtPath", path);
    return read([](const Script& s) { return s.createsFiles; });
  }
  bool removeFileAtPath(const std::string& path) override {
    record("removeFileAtPath", path);
    return false;
  }
  pane::ShellTaskAnswer executeShellTaskWithOutput(const std::string& tool,
                                                   const std::vector<std::string>& arguments) override {
    std::string line = tool;
    for (const auto& a : arguments) line += " " + a;
    record("executeShellTaskWithOutput", line);
    auto answer = read([](const Script& s) { return s.onShellTask; });
    return answer ? answer(tool, arguments) : pane::ShellTaskAnswer{};
  }
  int32_t executeShellTaskWaitForResult(const std::string& tool, const std::vector<std::string>&) override {
    record("executeShellTaskWaitForResult", tool);
    return -1;
  }
  int32_t runDiskCommand(const pane::DiskCommand& command) override {
    static constexpr const char* kNames[] = {"mount", "unmount", "forceUnmount", "eject", "unlock"};
    record("runDiskCommand", std::string(kNames[int(command.kind)]) + " " + command.id);
    auto answer = read([](const Script& s) { return s.onDiskCommand; });
    return answer ? answer(command) : 0;
  }
  int32_t testCaseSensitivityAtPath(const std::string& folder) override {
    record("testCaseSensitivityAtPath", folder);
    return read([](const Script& s) { return s.caseTest; });
  }
  void removeFileSystemObserverRootedByPath(const std::string& path) override {
    record("removeFileSystemObserverRootedByPath", path);
  }
  void pauseFileSystemObserverForPath(const std::string& path) override { record("pauseFileSystemObserverForPath", path); }
  void resumeFileSystemObserverForPath(const std::string& path) override {
    record("resumeFileSystemObserverForPath", path);
  }
  std::optional<ops::Icon> iconForFile(const std::string&) override { return std::nullopt; }
  std::optional<ops::Icon> iconForComputer() override { return std::nullopt; }
  std::optional<ops::Icon> iconForFileType(const std::string&) override { return std::nullopt; }
  std::optional<Bytes> serializedObject(const Value& object) override {
    return writePropertyList(object, PlistFormat::Binary);
  }

 private:
  template <class F>
  auto read(F f) const -> decltype(f(std::declval<const Script&>())) {
    std::lock_guard l(mutex_);
    return f(script_);
  }
  void record(std::string_view call, const std::string& argument) {
    std::lock_guard l(mutex_);
    calls_.push_back(std::string(call) + " " + argument);
  }
  std::optional<std::string> realPath(const std::string& path) const {
    auto root = read([](const Script& s) { return s.itemRoot; });
    if (!root || path.empty() || path[0] != '/') return std::nullopt;
    return *root + path;
  }
  std::optional<FakeVolume> volumeNumbered(int16_t number) {
    std::lock_guard l(mutex_);
    for (const auto& v : script_.volumes)
      if (v.volumeRefNum == number) return v;
    return std::nullopt;
  }
  // The volume holding `path`, unless the call is to fail this time.
  std::optional<FakeVolume> volumeFor(const std::string& path, std::string_view call) {
    std::lock_guard l(mutex_);
    if (auto it = script_.failures.find(call); it != script_.failures.end() && it->second > 0) {
      --it->second;
      return std::nullopt;
    }
    const FakeVolume* best = nullptr;
    for (const auto& v : script_.volumes) {
      const bool inside = path == v.root || v.root == "/" ||
                          (path.starts_with(v.root) && path.size() > v.root.size() && path[v.root.size()] == '/');
      if (inside && (!best || v.root.size() > best->root.size())) best = &v;
    }
    return best ? std::optional<FakeVolume>(*best) : std::nullopt;
  }

  mutable std::mutex mutex_;
  Script script_;
  std::vector<std::string> calls_;
  uint64_t altAPI_ = 0;
};

}  // namespace ha::test
