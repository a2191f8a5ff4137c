#pragma once
// A scripted file manager for the volume model's tests: it answers from the volumes a test
// describes (a path belongs to the volume whose root is its longest prefix), records every
// call as "<call> <argument>", fails the calls a test names a number of times, and changes
// its connection state when told, notifying observers as a real manager does. Its code is in
// fake_file_manager.cpp, compiled once into the test support library.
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
    // Runs at each call by its name, before the call answers and without the fake's lock:
    // a test makes something happen in the middle of the model's work.
    std::function<void(std::string_view call)> duringCall;
    // Item calls (existence, contents, listings, file numbers) answer from this real folder,
    // the fake's "/" standing for it; none answers nothing.
    std::optional<std::string> itemRoot;
    // Writability, whether files can be made, and the error a failed call leaves.
    bool writable = false, createsFiles = false;
    int32_t lastError = 0;
    bool rootPrivileges = false;
    uint32_t optimalCopyBuffer = 0x100000, maximumCopyBuffer = 0x8000000;
    // Icons by request ("file <path>", "computer", "type <code>"); a missing one answers nothing.
    bool retrievesIcons = false;
    std::map<std::string, ops::Icon, std::less<>> icons;
  };

  FakeFileManager() = default;
  explicit FakeFileManager(Script script) : script_(std::move(script)) {}

  void script(const std::function<void(Script&)>& edit);
  std::vector<std::string> calls() const;
  size_t countCalls(std::string_view prefix) const;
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
  std::shared_ptr<VolumeFileManager> newUnconnectedManager() const override;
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
  bool retrievesIcons() const override { return read([](const Script& s) { return s.retrievesIcons; }); }
  bool isRunningWithRootPrivileges() const override { return read([](const Script& s) { return s.rootPrivileges; }); }
  std::optional<bool> caseSensitive() const override { return std::nullopt; }
  uint32_t optimalCopyBufferSize() const override { return read([](const Script& s) { return s.optimalCopyBuffer; }); }
  uint32_t maximumCopyBufferSize() const override { return read([](const Script& s) { return s.maximumCopyBuffer; }); }
  uint64_t altAPIBehaviors() const override;
  void setAltAPIBehaviors(uint64_t bits) override;
  bool wakeOnLanCapable() const override { return false; }
  bool wakeOnLanEnabled() const override { return false; }
  void setWakeOnLanEnabled(bool) override {}
  bool auditEnabled() const override { return false; }
  void setAuditEnabled(bool) override {}
  void setVolumeScanTimeout(double) override {}
  int32_t lastError() const override { return read([](const Script& s) { return s.lastError; }); }

  bool connect() override;
  void disconnect() override;

  uint64_t beginCompoundTask(int32_t kind, const std::string& path) override;
  void endCompoundTask(uint64_t, bool success) override { record("endCompoundTask", success ? "YES" : "NO"); }

  pane::VolumeParmsAnswer getParmsForVolumeAtPath(const std::string& path) override;
  pane::VolumeInfoAnswer getInfoForVolumeAtPath(const std::string& path) override;
  int16_t getMountInfoSizeForVolume(int16_t volume) override;
  Bytes getVolMountInfoForVolume(int16_t volume) override;
  std::optional<std::string> getURLForServerVolumePath(const std::string& path) override;
  pane::StatfsAnswer statfsPath(const std::string& path) override;
  std::optional<std::string> fileSystemFormatStringForNSPath(const std::string& path) override;
  Value getDetailedDiskInformation(const std::string& path) override;
  std::vector<std::string> mountedLocalVolumePaths() override;
  std::optional<std::string> volumeUUIDAtPath(const std::string& path) override;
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
  int32_t enablePermissionsOnVolume(const std::string& path) override;
  int32_t disablePermissionsOnVolume(const std::string& path) override;

  std::optional<Bytes> aliasObjectFromNSPath(const std::string& path) override;
  std::optional<std::string> getNSPathFromAliasObject(const Bytes& alias, bool) override;

  pane::ItemExistenceAnswer fileExistsAtPath(const std::string& path) override;
  std::optional<Bytes> contentsAtPath(const std::string& path) override;
  std::optional<std::vector<std::string>> directoryContentsAtPath(const std::string& path) override;
  std::optional<FileAttributeInfo> fileAttributeInfoAtPath(const std::string& path) override;
  std::optional<uint64_t> fileNumberAtPath(const std::string& path) override;
  bool isWritableFileAtPath(const std::string& path) override;
  bool createFileAtPath(const std::string& path, const std::optional<Bytes>&) override;
  bool removeFileAtPath(const std::string& path) override;
  pane::ShellTaskAnswer executeShellTaskWithOutput(const std::string& tool,
                                                   const std::vector<std::string>& arguments) override {
    std::string line = tool;
    for (const auto& a : arguments) line += " " + a;
    record("executeShellTaskWithOutput", line);
    auto answer = read([](const Script& s) { return s.onShellTask; });
    return answer ? answer(tool, arguments) : pane::ShellTaskAnswer{};
  }
  int32_t executeShellTaskWaitForResult(const std::string& tool, const std::vector<std::string>&) override;
  int32_t runDiskCommand(const pane::DiskCommand& command) override;
  int32_t testCaseSensitivityAtPath(const std::string& folder) override;
  void removeFileSystemObserverRootedByPath(const std::string& path) override;
  void pauseFileSystemObserverForPath(const std::string& path) override { record("pauseFileSystemObserverForPath", path); }
  void resumeFileSystemObserverForPath(const std::string& path) override;
  std::optional<ops::Icon> iconForFile(const std::string& path) override;
  std::optional<ops::Icon> iconForComputer() override { return icon("iconForComputer", "", "computer"); }
  std::optional<ops::Icon> iconForFileType(const std::string& typeCode) override;
  std::optional<Bytes> serializedObject(const Value& object) override;

 private:
  template <class F>
  auto read(F f) const -> decltype(f(std::declval<const Script&>())) {
    std::lock_guard l(mutex_);
    return f(script_);
  }
  void record(std::string_view call, const std::string& argument);
  std::optional<ops::Icon> icon(std::string_view call, const std::string& argument, const std::string& key);
  std::optional<std::string> realPath(const std::string& path) const;
  std::optional<FakeVolume> volumeNumbered(int16_t number);
  // The volume holding `path`, unless the call is to fail this time.
  std::optional<FakeVolume> volumeFor(const std::string& path, std::string_view call);

  mutable std::mutex mutex_;
  Script script_;
  std::vector<std::string> calls_;
  uint64_t altAPI_ = 0;
};

}  // namespace ha::test
