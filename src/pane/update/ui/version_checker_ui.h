#pragma once
// The update interface in Qt: offers an update in the update panel, asks where to download
// it, shows the download's progress, asks for the archive's password, unpacks the update,
// optionally copies the installer out, and opens the installer with the desktop's default
// application. Every window is window-modal on the parent window when one is set, else a
// free window.
//
// An installer opened inside the unpacked tree keeps the tree while this program runs; the
// tree goes when the opening fails, when the next update is unpacked and when this
// interface ends (except when the program quits to let the installer run, which then owns
// it).
//
// Threads: the Qt thread. Download callbacks from the checker's loop are handed to it; the
// release notes and the icon are fetched on `fetchLoop` and shown on the Qt thread.
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pane/qt/off_thread_calls.h"
#include "pane/update/ui/update_panels.h"
#include "pane/update/update_install.h"
#include "pane/update/update_user_interface.h"
#include "platform/run_loop.h"

namespace ha {

class VLNVersionCheckerUIDelegate : public UpdateUserInterface {
 public:
  explicit VLNVersionCheckerUIDelegate(RunLoop& fetchLoop);
  ~VLNVersionCheckerUIDelegate() override;

  void setOnlyDisplaysUpdates(bool only) override { onlyDisplayUpdates_ = only; }
  std::optional<std::string> ignoredProductVersion() const override { return ignoredProductVersion_; }
  void setIgnoredProductVersion(std::optional<std::string> version) override { ignoredProductVersion_ = std::move(version); }
  std::optional<std::string> customDownloadFolder() const override { return customDownloadFolder_; }
  void setCustomDownloadFolder(std::optional<std::string> folder) override;
  void setPerformUpdateOnTerminate(bool perform) override { performUpdateOnTerminate_ = perform; }
  QWidget* parentWindow() const { return parentWindow_; }
  void setParentWindow(QWidget* parent) { parentWindow_ = parent; }

  void updateCheckCompletedForVersionChecker(VLNVersionChecker& checker) override;
  void errorOccuredForVersionChecker(VLNVersionChecker& checker) override;
  void downloadInProgressForVersionChecker(VLNVersionChecker& checker) override;
  void downloadCompletedForVersionChecker(VLNVersionChecker& checker) override;
  void downloadAbortedForVersionChecker(VLNVersionChecker& checker) override;

  // Actions of the panels.
  void doIgnore();
  void doLater();
  void doDownload();
  void doAbortDownload();
  void doPasswordCancel();
  void doPasswordOK();

  // Install steps.
  void initiateDMGMount();
  // The archive unpacked (and its installer copied) off Qt's thread while the preparing
  // panel shows; then the installer opened, now or when the program ends.
  void performDMGMountAndInitiateInstall();
  bool doPostInstall();
  void clearPostInstall() { installerFilePath_.reset(); }

 private:
  std::string text(const char* key) const;
  void present(QDialog& panel);
  void alert(const std::string& title, const std::string& message, bool beep);
  void onQtThread(void (VLNVersionCheckerUIDelegate::*callback)(VLNVersionChecker&), VLNVersionChecker& checker);
  void fetch(const std::string& address, std::function<void(const std::string&)> onBody);
  void startDownload(const std::string& folder);
  void chooseDownloadFolder();
  void downloadCompleteAlertDidEnd(bool install);
  std::string fileSize(uint64_t bytes) const;
  void removeUnpackedTree();
  void installPrepared(const PreparedInstaller& prepared, const std::string& archive);

  RunLoop& fetchLoop_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // lets posted work see a destroyed interface

  bool onlyDisplayUpdates_ = false;
  std::optional<std::string> ignoredProductVersion_;
  std::optional<std::string> customDownloadFolder_;
  bool performUpdateOnTerminate_ = true;
  QPointer<QWidget> parentWindow_;

  UpdatePanel updatePanel_;
  DownloadPanel downloadPanel_;
  PasswordPanel passwordPanel_;
  PreparingPanel preparingPanel_;
  bool downloadPanelIsVisible_ = false;
  bool downloadAbortedByMe_ = false;
  bool downloadIsDirect_ = false;
  VLNVersionChecker* activeChecker_ = nullptr;
  std::optional<std::string> password_;
  std::optional<std::string> installerFilePath_;
  std::string unpackedFolder_;  // the unpacked tree the installer lives in ("" when none is kept)
  std::optional<std::chrono::steady_clock::time_point> lastByteProgressUpdate_;
  OffThreadCalls unpacking_;  // last: gone before what its continuation uses
};

}  // namespace ha
