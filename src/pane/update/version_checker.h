#pragma once
// Asks the vendor's update script whether a newer version exists and downloads it when the
// user asks. One process-wide checker serves the monitor and the settings application; a
// user-interface delegate hears every outcome.
//
// An update counts as available only when the reply's digest matches this request, the
// download comes from an allowed host, and the vendor's signature over the download's
// SHA-256 verifies; a download whose bytes do not match that SHA-256 is deleted and
// reported aborted.
//
// Threads: checkForUpdate blocks its caller (at most about 16 s) while a thread of its own
// asks the server; delegate calls for the check come on the caller's thread. Downloads run
// on the run loop given at construction; their delegate calls come there. Accessors may be
// called from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pane/update/update_settings.h"
#include "platform/run_loop.h"

namespace ha {

class VLNVersionChecker;

class VLNVersionCheckerUIDelegateProtocol {
 public:
  virtual ~VLNVersionCheckerUIDelegateProtocol() = default;
  virtual void updateCheckCompletedForVersionChecker(VLNVersionChecker& checker) = 0;
  virtual void errorOccuredForVersionChecker(VLNVersionChecker& checker) = 0;
  virtual void downloadInProgressForVersionChecker(VLNVersionChecker& checker) = 0;
  virtual void downloadCompletedForVersionChecker(VLNVersionChecker& checker) = 0;
  virtual void downloadAbortedForVersionChecker(VLNVersionChecker& checker) = 0;
};

class VLNVersionChecker {
 public:
  // How long checkForUpdate waits for the server.
  static constexpr double kCheckWaitSeconds = 15;
  // A download without a stated size stops here.
  static constexpr uint64_t kDefaultDownloadCap = 2ull << 30;

  explicit VLNVersionChecker(UpdateSettings settings, RunLoop& loop = RunLoop::main());
  ~VLNVersionChecker();  // stops a running download (its file is removed)
  VLNVersionChecker(const VLNVersionChecker&) = delete;
  VLNVersionChecker& operator=(const VLNVersionChecker&) = delete;

  // Borrowed; must outlive its use or be reset to nullptr.
  VLNVersionCheckerUIDelegateProtocol* uiDelegate() const;
  void setUIDelegate(VLNVersionCheckerUIDelegateProtocol* delegate);

  std::string productCode() const;
  void setProductCode(std::string code);
  std::string productVersion() const;
  void setProductVersion(std::string version);
  std::string productBuild() const;
  std::string languageCode() const;
  std::string platformCode() const;  // "linux"
  std::string osVersion() const;
  std::string hardwareCode() const;  // "i64" on x86_64, else the machine's architecture
  std::string auxCode() const;  // query "aux"; "0" until set
  void setAuxCode(std::string code);
  std::string instanceID() const;  // query "inst"; "0" until set
  void setInstanceID(std::string id);
  std::string machineID() const;
  std::string dspMode() const;
  void setAutoInducedFlag(bool flag);

  // The file the download goes to; the first call after a check fixes it (see
  // download_naming.h). Before that, a folder set here is where it will be made.
  std::string localDownloadPath();
  void setLocalDownloadPath(std::optional<std::string> path);

  // The query the next check sends, with this request number (for tests and logs).
  std::string requestAddress(int32_t requestNumber) const;

  bool checkForUpdate();

  bool updateCheckInProgress() const;
  bool updateCheckIsValid() const;
  bool updateIsAvailable() const;
  std::optional<std::string> currentVersionStr() const;
  std::optional<std::string> iconImageAddressStr() const;
  std::optional<std::string> headlineStr() const;
  std::optional<std::string> taglineStr() const;
  std::optional<std::string> updateNoticeAddressStr() const;
  uint32_t updateViewWidth() const;
  uint32_t updateViewHeight() const;
  std::optional<std::string> downloadAddressStr() const;
  std::optional<std::string> updateErrorStr() const;
  bool passwordRequired() const;
  std::string installerName() const;
  bool copyOnInstall() const;
  // 0 no digest line, 1 it matches this request, -1 it differs.
  int32_t authorizationStatus() const;

  bool startDownloadingUpdate();
  void stopDownloadingUpdate();
  bool downloadInProgress() const;
  bool downloadIsComplete() const;
  uint64_t downloadedByteCount() const;
  uint32_t downloadSize() const;
  std::optional<std::string> downloadErrorStr() const;

  struct State;  // shared with the check thread

 private:
  void downloadFinished(bool ok, const std::string& error);

  std::shared_ptr<State> state_;
  RunLoop& loop_;
  // Lets download callbacks still queued on the loop see a destroyed checker.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ha
