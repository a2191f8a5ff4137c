/*
 * Takes the user from a finished update check to an opened installer. The checker's callbacks
 * drive the first half: the check result fills the update panel, and download progress, abort or
 * completion show and hide the download panel. After completion the install steps run in order:
 * password if needed, unpacking off the Qt thread, then opening the installer now or at quit.
 * activeChecker_ is the checker that reported last, and the button actions work on it. Work that
 * comes back later holds a weak pointer to alive_ and does nothing once this object is gone.
 */
#include "pane/update/ui/version_checker_ui.h"

#include <sys/stat.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include "agent/ddns/http_fetcher.h"
#include "agent/ddns/url_request.h"
#include "base/console_log.h"
#include "base/number_formats.h"
#include "pane/qt/alert_width.h"
#include "pane/qt/qt_run_loop_bridge.h"
#include "pane/update/download_naming.h"
#include "pane/update/update_archive.h"
#include "pane/update/update_install.h"
#include "platform/bundle.h"

namespace ha {
namespace {

// In seconds. It limits the byte count text; the bar itself moves with every progress callback
// that knows the size.
constexpr double kByteProgressInterval = 0.25;
constexpr int kPreparingPanelMinimumMs = 1000;

QString qs(const std::string& s) { return QString::fromStdString(s); }

// stat follows symbolic links, so a link to a folder counts as a folder.
bool isFolder(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Archives are downloaded here and unpacked; any other address is a page for the browser.
bool isArchiveAddress(const std::string& address) {
  std::string path = address.substr(0, address.find_first_of("?#"));
  for (const char* ext : {".tar.xz", ".tar.gz", ".tgz", ".zip"})
    if (path.ends_with(ext)) return true;
  return false;
}

// Also false while no application object exists.
bool onQtThreadNow() {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

}  // namespace

// The lambdas may capture this without a guard because the buttons are members: their connections
// end with them.
VLNVersionCheckerUIDelegate::VLNVersionCheckerUIDelegate(RunLoop& fetchLoop) : fetchLoop_(fetchLoop) {
  QObject::connect(&updatePanel_.ignore, &QPushButton::clicked, [this] { doIgnore(); });
  QObject::connect(&updatePanel_.later, &QPushButton::clicked, [this] { doLater(); });
  QObject::connect(&updatePanel_.download, &QPushButton::clicked, [this] { doDownload(); });
  QObject::connect(&downloadPanel_.cancel, &QPushButton::clicked, [this] { doAbortDownload(); });
  QObject::connect(&passwordPanel_.cancel, &QPushButton::clicked, [this] { doPasswordCancel(); });
  QObject::connect(&passwordPanel_.ok, &QPushButton::clicked, [this] { doPasswordOK(); });
  QObject::connect(&passwordPanel_.entry, &QLineEdit::textChanged,
                   [this](const QString& t) { passwordPanel_.ok.setEnabled(!t.isEmpty()); });
}

// The checker may have been given another delegate since, which must stay in place. activeChecker_
// is not owned and is used here, so a checker that has reported must outlive this object or detach
// itself some other way.
VLNVersionCheckerUIDelegate::~VLNVersionCheckerUIDelegate() {
  if (activeChecker_ && activeChecker_->uiDelegate() == this) activeChecker_->setUIDelegate(nullptr);
  removeUnpackedTree();
}

// The path is forgotten after the removal, so a second call does nothing.
void VLNVersionCheckerUIDelegate::removeUnpackedTree() {
  if (unpackedFolder_.empty()) return;
  removeUnpackedUpdate(unpackedFolder_);
  unpackedFolder_.clear();
}

// An empty path is stored as no folder, so that has_value() alone tells whether the user has a
// default folder.
void VLNVersionCheckerUIDelegate::setCustomDownloadFolder(std::optional<std::string> folder) {
  customDownloadFolder_ = folder && !folder->empty() ? folder : std::nullopt;
}

std::string VLNVersionCheckerUIDelegate::text(const char* key) const {
  return Bundle::main().localizedString(key, "Update");
}

std::string VLNVersionCheckerUIDelegate::fileSize(uint64_t bytes) const {
  return fileSizeString(int64_t(bytes), false, [this](const std::string& key) { return text(key.c_str()); },
                        SizeUnitTexts::UpdateWindow);
}

void VLNVersionCheckerUIDelegate::present(QDialog& panel) {
  if (parentWindow_) {
    // setParent hides the widget and replaces its window flags, so show has to come after it in
    // both branches. A panel can be presented again and again, with or without a parent window.
    panel.setParent(parentWindow_, panel.windowFlags() | Qt::Sheet);
    panel.setWindowModality(Qt::WindowModal);
    panel.show();
    return;
  }
  panel.setParent(nullptr, Qt::Dialog);
  panel.setWindowModality(Qt::NonModal);
  panel.show();
  panel.raise();
  panel.activateWindow();
}

// Returns at once: open does not wait for the user, and the box deletes itself when it is closed.
void VLNVersionCheckerUIDelegate::alert(const std::string& title, const std::string& message, bool beep) {
  if (beep) QApplication::beep();
  auto* box = new QMessageBox(QMessageBox::NoIcon, qs(title), qs(title), QMessageBox::Ok, parentWindow_);
  box->setInformativeText(qs(message));
  fitAlertWidthToText(*box);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(parentWindow_ ? Qt::WindowModal : Qt::ApplicationModal);
  box->open();
}

void VLNVersionCheckerUIDelegate::onQtThread(void (VLNVersionCheckerUIDelegate::*callback)(VLNVersionChecker&),
                                             VLNVersionChecker& checker) {
  // The pointer is tested inside the posted call, on the Qt thread, and not here, since this
  // object may end in between. It says nothing about the checker, which is passed by reference and
  // must live until the call has run.
  std::weak_ptr<int> alive = alive_;
  postToQtThread([this, alive, callback, &checker] {
    if (!alive.expired()) (this->*callback)(checker);
  });
}

// Hands the body to onBody on the Qt thread. A failed fetch is silent: onBody is not called and
// the panel keeps what it shows.
void VLNVersionCheckerUIDelegate::fetch(const std::string& address, std::function<void(const std::string&)> onBody) {
  std::weak_ptr<int> alive = alive_;
  RunLoop& loop = fetchLoop_;
  fetchLoop_.post([address, onBody = std::move(onBody), alive, &loop] {
    URLRequest request{address};
    request.httpsOnly = true;  // the notes and the icon are shown to the user as they came
    // The fetcher's own action holds this holder, so the fetcher keeps itself alive after the
    // posted function has returned. That circle is broken by the reset at the end of the action,
    // or by the one below when the start fails; without them the fetcher would never be freed.
    auto holder = std::make_shared<std::unique_ptr<HTTPFetcher>>();
    *holder = std::make_unique<HTTPFetcher>(
        std::move(request),
        [holder, onBody, alive](HTTPFetcher& f) {
          if (f.failureCode() == 0 && f.data()) {
            // The body is copied out because the fetcher, and its data with it, is gone by the
            // time the Qt thread runs the call.
            std::string body(f.data()->begin(), f.data()->end());
            postToQtThread([onBody, body, alive] {
              if (!alive.expired()) onBody(body);
            });
          }
          holder->reset();  // the fetcher may end itself in its action
        },
        loop);
    if (!(*holder)->start()) holder->reset();
  });
}

void VLNVersionCheckerUIDelegate::updateCheckCompletedForVersionChecker(VLNVersionChecker& checker) {
  activeChecker_ = &checker;
  const std::optional<std::string> version = checker.currentVersionStr();
  // With onlyDisplayUpdates_ set, an ignored version stays quiet: after "2.1" was ignored, a check
  // that finds 2.1 shows nothing and one that finds 2.2 opens the panel. Without the flag an
  // ignored version is offered again.
  if (checker.updateIsAvailable() && (!onlyDisplayUpdates_ || version != ignoredProductVersion_)) {
    const std::string download = checker.downloadAddressStr().value_or("");
    downloadIsDirect_ = isArchiveAddress(download);
    updatePanel_.download.setText(qs(text(downloadIsDirect_ ? "UDPATE_DOWNLOAD_NOW_TITLE" : "UDPATE_GET_UPDATE_TITLE")));
    // The notes and the icon arrive after the panel is shown, so the last check's notes are
    // cleared and the application's icon stands in until then.
    updatePanel_.notes.clear();
    if (auto notes = checker.updateNoticeAddressStr())
      fetch(*notes, [this](const std::string& body) { updatePanel_.notes.setHtml(qs(body)); });
    updatePanel_.icon.setPixmap(QApplication::windowIcon().pixmap(64, 64));
    if (auto icon = checker.iconImageAddressStr())
      fetch(*icon, [this](const std::string& body) {
        QPixmap image;
        // Data that does not decode as an image leaves the application's icon in place.
        if (image.loadFromData(reinterpret_cast<const uchar*>(body.data()), uint(body.size())))
          updatePanel_.icon.setPixmap(image);
      });
    const std::string headline =
        checker.headlineStr().value_or(fillPlaceholders(text("UPDATE_AVAILABLE_FMT"), {checker.productCode(), version.value_or("")}));
    updatePanel_.headline.setText(qs(headline));
    updatePanel_.tagline.setText(qs(checker.taglineStr().value_or("")));
    updatePanel_.runningVersion.setText(qs(fillPlaceholders(text("UPDATE_CURRENT_VERSION_FMT"), {checker.productVersion()})));
    // Drops the minimum size left by the previous offer; otherwise a panel once sized for notes
    // 600 wide could not shrink for notes 400 wide.
    updatePanel_.setMinimumSize(0, 0);
    updatePanel_.setNotesSize(int(checker.updateViewWidth()), int(checker.updateViewHeight()));
    present(updatePanel_);
    return;
  }
  // "Up to date" is said only when the caller wants more than updates displayed.
  if (!onlyDisplayUpdates_)
    alert(text("UPDATE_OK_TITLE"), fillPlaceholders(text("UPDATE_OK_MSG"), {checker.productCode()}), false);
}

void VLNVersionCheckerUIDelegate::errorOccuredForVersionChecker(VLNVersionChecker& checker) {
  activeChecker_ = &checker;
  // The checker is remembered even when the error is not shown.
  if (onlyDisplayUpdates_) return;
  auto error = checker.updateErrorStr();
  alert(text("UPDATE_ERROR_TITLE"),
        error ? fillPlaceholders(text("UPDATE_ERROR_MSG2"), {*error})
              : fillPlaceholders(text("UPDATE_ERROR_MSG1"), {text("UPDATE_TRY_AGAIN_MSG")}),
        true);
}

void VLNVersionCheckerUIDelegate::doIgnore() {
  updatePanel_.hide();
  // Stored before tell, so that whoever hears of the choice can already read the new ignored
  // version.
  ignoredProductVersion_ = activeChecker_ ? activeChecker_->currentVersionStr() : std::nullopt;
  tell(UpdateUserChoice::IgnoredUpdate);
}

void VLNVersionCheckerUIDelegate::doLater() {
  updatePanel_.hide();
  // Forgetting the ignored version lets this one be offered again by the next check.
  ignoredProductVersion_.reset();
  tell(UpdateUserChoice::DeferredUpdate);
}

void VLNVersionCheckerUIDelegate::doDownload() {
  updatePanel_.hide();
  downloadAbortedByMe_ = false;
  ignoredProductVersion_.reset();
  if (!activeChecker_) return;
  // A page is left to the browser: no download starts here and no choice is told.
  if (!downloadIsDirect_) {
    QDesktopServices::openUrl(QUrl(qs(activeChecker_->downloadAddressStr().value_or(""))));
    return;
  }
  // Holding Alt goes straight to the folder chooser. Otherwise the first existing folder wins: the
  // user's own, the desktop's download location, then "Downloads" in the home folder. If none
  // exists, the user is asked.
  if (!(QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier)) {
    std::string folder = customDownloadFolder_.value_or("");
    if (!isFolder(folder)) folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
    if (!isFolder(folder)) folder = QDir::homePath().toStdString() + "/Downloads";
    if (isFolder(folder)) return startDownload(folder);
  }
  chooseDownloadFolder();
}

// Needs activeChecker_ to be set, which doDownload has checked.
void VLNVersionCheckerUIDelegate::chooseDownloadFolder() {
  auto* chooser = new QFileDialog(parentWindow_, qs(text("UPDATE_SELECT_DL_FOLDER_TITLE")));
  chooser->setAttribute(Qt::WA_DeleteOnClose);
  chooser->setObjectName("downloadFolderChooser");
  chooser->setOption(QFileDialog::DontUseNativeDialog);  // the check box lives in its layout
  chooser->setOption(QFileDialog::ShowDirsOnly);
  chooser->setFileMode(QFileDialog::Directory);
  chooser->setLabelText(QFileDialog::Accept, qs(text("UPDATE_CHOOSE_TITLE")));
  if (customDownloadFolder_) chooser->setDirectory(qs(*customDownloadFolder_));
  auto* message = new QLabel(qs(fillPlaceholders(text("UPDATE_SELECT_DL_FOLDER_MSG_FMT"),
                                                 {activeChecker_->productCode(), activeChecker_->currentVersionStr().value_or("")})));
  auto* makeDefault = new QCheckBox(qs(text("UPDATE_DEFAULT_FOLDER_CHECKBOX")));
  makeDefault->setChecked(customDownloadFolder_.has_value());
  if (auto* grid = qobject_cast<QGridLayout*>(chooser->layout())) {
    // The dialog's own rows are 0 to rowCount - 1, so the message goes below them and the check
    // box below the message, both across all columns.
    const int row = grid->rowCount();
    grid->addWidget(message, row, 0, 1, grid->columnCount());
    grid->addWidget(makeDefault, row + 1, 0, 1, grid->columnCount());
  }
  chooser->setWindowModality(parentWindow_ ? Qt::WindowModal : Qt::ApplicationModal);
  std::weak_ptr<int> alive = alive_;
  // Cancelling the chooser does not emit fileSelected, so nothing is downloaded and the stored
  // folder stays as it was.
  QObject::connect(chooser, &QFileDialog::fileSelected, [this, alive, makeDefault](const QString& folder) {
    if (alive.expired()) return;
    // An unticked box uses the folder for this download and also forgets an earlier default. The
    // value is set before tell so that the listener reads the new one.
    customDownloadFolder_ = makeDefault->isChecked() ? std::optional<std::string>(folder.toStdString()) : std::nullopt;
    tell(UpdateUserChoice::SetDownloadPath);
    startDownload(folder.toStdString());
  });
  chooser->open();
}

void VLNVersionCheckerUIDelegate::startDownload(const std::string& folder) {
  // The checker needs the folder before it starts. A refused start is logged and shows no window.
  activeChecker_->setLocalDownloadPath(folder);
  if (!activeChecker_->startDownloadingUpdate()) logError("The update download could not be started in %s", folder.c_str());
}

void VLNVersionCheckerUIDelegate::downloadInProgressForVersionChecker(VLNVersionChecker& checker) {
  // From another thread the call posts itself to the Qt thread and ends; the second run passes
  // this test. No member or widget may be touched before it.
  if (!onQtThreadNow()) return onQtThread(&VLNVersionCheckerUIDelegate::downloadInProgressForVersionChecker, checker);
  activeChecker_ = &checker;
  const uint64_t size = checker.downloadSize();
  const uint64_t bytes = checker.downloadedByteCount();
  // The first callback of a download sets up and shows the panel; later ones go past this block
  // until an abort or completion hides it.
  if (!downloadPanelIsVisible_) {
    const std::string title = fillPlaceholders(text("UPDATE_DOWNLOAD_TITLE_FMT"),
                                               {checker.productCode(), checker.currentVersionStr().value_or("")});
    if (parentWindow_) {
      downloadPanel_.label.setText(qs(title));
    } else {
      downloadPanel_.label.setText(qs(text("UPDATE_PROGRESS_LABEL")));
      downloadPanel_.setWindowTitle(qs(title));
    }
    // A progress bar counts in int: large sizes are shown in KiB.
    if (size) {
      // For 10485760 bytes (10 MiB) the range is 0 to 10240, and 5242880 bytes received put the
      // bar at 5120.
      downloadPanel_.bar.setRange(0, int(size / 1024));
      downloadPanel_.bar.setValue(int(bytes / 1024));
    } else {
      // The size is unknown. An empty range makes the bar a busy indicator, and the early return
      // below leaves out the byte count.
      downloadPanel_.bar.setRange(0, 0);
    }
    downloadPanel_.byteCount.clear();
    // With no earlier time stored, the first byte count appears at once.
    lastByteProgressUpdate_.reset();
    present(downloadPanel_);
    downloadPanelIsVisible_ = true;
  }
  downloadPanel_.cancel.setEnabled(true);
  downloadAbortedByMe_ = false;
  if (!size) return;
  downloadPanel_.bar.setValue(int(bytes / 1024));
  const auto now = std::chrono::steady_clock::now();
  // Callbacks at 0, 0.1 and 0.3 seconds set the text at 0 and 0.3, which keeps it readable. A
  // steady clock is used so that a change of the system time cannot stall it.
  if (!lastByteProgressUpdate_ ||
      std::chrono::duration<double>(now - *lastByteProgressUpdate_).count() > kByteProgressInterval) {
    downloadPanel_.byteCount.setText(
        qs(fillPlaceholders(text("UPDATE_DOWNLOAD_BYTE_PROGRESS_FMT"), {fileSize(bytes), fileSize(size)})));
    lastByteProgressUpdate_ = now;
  }
}

void VLNVersionCheckerUIDelegate::doAbortDownload() {
  // Set before the download is stopped, so that the abort callback finds it and raises no error
  // alert. That callback also hides the panel; here the button is just disabled against a second
  // click.
  downloadAbortedByMe_ = true;
  downloadPanel_.cancel.setEnabled(false);
  if (activeChecker_) activeChecker_->stopDownloadingUpdate();
  tell(UpdateUserChoice::AbortedDownload);
}

void VLNVersionCheckerUIDelegate::downloadAbortedForVersionChecker(VLNVersionChecker& checker) {
  if (!onQtThreadNow()) return onQtThread(&VLNVersionCheckerUIDelegate::downloadAbortedForVersionChecker, checker);
  activeChecker_ = &checker;
  // The panel goes for both kinds of abort; the alert below is for those the user did not ask for.
  if (downloadPanelIsVisible_) {
    downloadPanel_.hide();
    downloadPanelIsVisible_ = false;
  }
  if (downloadAbortedByMe_) return;
  auto error = checker.downloadErrorStr();
  alert(text("UPDATE_DOWNLOAD_ERROR_TITLE"),
        error ? fillPlaceholders(text("UPDATE_DOWNLOAD_ERROR_MSG2"), {*error, text("UPDATE_TRY_AGAIN_MSG")})
              : fillPlaceholders(text("UPDATE_DOWNLOAD_ERROR_MSG1"), {text("UPDATE_TRY_AGAIN_MSG")}),
        false);
}

void VLNVersionCheckerUIDelegate::downloadCompletedForVersionChecker(VLNVersionChecker& checker) {
  if (!onQtThreadNow()) return onQtThread(&VLNVersionCheckerUIDelegate::downloadCompletedForVersionChecker, checker);
  activeChecker_ = &checker;
  // The visible panel marks a running download, so a repeated completion call does not open a
  // second box.
  if (!downloadPanelIsVisible_) return;
  downloadPanel_.hide();
  downloadPanelIsVisible_ = false;
  tell(UpdateUserChoice::DownloadCompleted);
  const std::string title = text("UPDATE_DOWNLOAD_COMPLETE_TITLE");
  auto* box = new QMessageBox(QMessageBox::NoIcon, qs(title), qs(title), QMessageBox::NoButton, parentWindow_);
  box->setInformativeText(qs(fillPlaceholders(text("UPDATE_DOWNLOAD_COMPLETE_MSG"),
                                              {checker.localDownloadPath(), checker.productCode(),
                                               checker.currentVersionStr().value_or("")})));
  fitAlertWidthToText(*box);
  QPushButton* install = box->addButton(qs(text("UPDATE_INSTALL_TITLE")), QMessageBox::AcceptRole);
  box->addButton(qs(text("UPDATE_LATER_TITLE")), QMessageBox::RejectRole);
  box->setDefaultButton(install);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(parentWindow_ ? Qt::WindowModal : Qt::ApplicationModal);
  std::weak_ptr<int> alive = alive_;
  QObject::connect(box, &QMessageBox::finished, [this, alive, box, install] {
    // Closing the box in any way other than the install button counts as later.
    if (!alive.expired()) downloadCompleteAlertDidEnd(box->clickedButton() == install);
  });
  box->open();
}

void VLNVersionCheckerUIDelegate::downloadCompleteAlertDidEnd(bool install) {
  if (!install) return;
  tell(UpdateUserChoice::InitiatedInstall);
  initiateDMGMount();
}

void VLNVersionCheckerUIDelegate::initiateDMGMount() {
  if (!activeChecker_) return;
  if (!activeChecker_->passwordRequired()) {
    // A password typed for an earlier archive must not be passed on for one that needs none.
    password_.reset();
    performDMGMountAndInitiateInstall();
    return;
  }
  passwordPanel_.entry.clear();
  // Needed besides the clear: clearing an entry that is already empty emits no textChanged, and OK
  // would stay enabled on the first showing.
  passwordPanel_.ok.setEnabled(false);
  present(passwordPanel_);
  passwordPanel_.entry.setFocus();
}

void VLNVersionCheckerUIDelegate::doPasswordOK() {
  password_ = passwordPanel_.entry.text().toStdString();
  passwordPanel_.hide();
  performDMGMountAndInitiateInstall();
}

// The install ends here: nothing is unpacked and no choice is told.
void VLNVersionCheckerUIDelegate::doPasswordCancel() { passwordPanel_.hide(); }

// Needs activeChecker_ to be set. Everything the worker uses is copied from the checker and this
// object beforehand, so the worker touches neither of them.
void VLNVersionCheckerUIDelegate::performDMGMountAndInitiateInstall() {
  VLNVersionChecker& checker = *activeChecker_;
  const std::string archive = checker.localDownloadPath();
  const bool copy = checker.copyOnInstall();
  const auto started = std::chrono::steady_clock::now();
  if (copy) preparingPanel_.show();
  removeUnpackedTree();  // an earlier update's, whose installer has had its time
  // Shared by the two functions below: the worker fills it, and the continuation reads it when the
  // worker is done.
  auto prepared = std::make_shared<PreparedInstaller>();
  unpacking_.run(
      [prepared, archive, copy, password = password_, installerName = checker.installerName(),
       folder = updateTemporaryFolder()] { *prepared = prepareInstaller(archive, password, installerName, copy, folder); },
      [this, prepared, archive, copy, started] {
        if (copy) {
          const int shownMs =
              int(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
          // Keeps the panel from merely flashing up: work that took 300 ms leaves it for 700 ms
          // more, and work that took 1500 ms gives max(0, -500) = 0, so it goes at once. The
          // installer does not wait for this. With the panel as the timer's context, the call is
          // dropped if the panel is destroyed first.
          QTimer::singleShot(std::max(0, kPreparingPanelMinimumMs - shownMs), &preparingPanel_,
                             [this] { preparingPanel_.hide(); });
        }
        installPrepared(*prepared, archive);
      });
}

// Runs on the Qt thread. The installer's path and the tree are taken over only when there was no
// failure.
void VLNVersionCheckerUIDelegate::installPrepared(const PreparedInstaller& prepared, const std::string& archive) {
  switch (prepared.failure) {
    case PreparedInstaller::Failure::CannotUnpack:
      logError("The update %s could not be unpacked: %s", archive.c_str(), prepared.detail.c_str());
      alert(text("UPDATE_CANT_MOUNT_TITLE"), fillPlaceholders(text("UPDATE_CANT_MOUNT_MSG"), {archive}), true);
      return;
    case PreparedInstaller::Failure::NoInstaller:
      alert(text("UPDATE_CANT_INSTALL_TITLE"), fillPlaceholders(text("UPDATE_CANT_INSTALL_MSG"), {prepared.installer}), true);
      return;
    case PreparedInstaller::Failure::CopyFailed:
      logError("Error: %s", prepared.detail.c_str());
      // Drops an installer path still held from an earlier update, so that doPostInstall finds
      // nothing to open.
      clearPostInstall();
      alert(text("UPDATE_INSTALL_CANCELED_TITLE"), text("UPDATE_INSTALL_CANCELED_MSG"), true);
      return;
    case PreparedInstaller::Failure::None:
      break;
  }
  installerFilePath_ = prepared.installer;
  unpackedFolder_ = prepared.unpackedFolder;
  if (performUpdateOnTerminate_) {
    std::weak_ptr<int> alive = alive_;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [this, alive] {
      if (alive.expired()) return;
      // This program ends now and the installer runs from the tree: it is left to it.
      if (doPostInstall()) unpackedFolder_.clear();
    });
    // Queued, so that this function and its callers return before the program begins to quit; the
    // connection above has to exist by then.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  } else {
    doPostInstall();
  }
}

// True also when there is nothing to open. The path is cleared whatever the outcome, so an
// installer is opened at most once.
bool VLNVersionCheckerUIDelegate::doPostInstall() {
  if (!installerFilePath_) return true;
  const bool opened = QDesktopServices::openUrl(QUrl::fromLocalFile(qs(*installerFilePath_)));
  clearPostInstall();
  if (!opened) removeUnpackedTree();
  return opened;
}

}  // namespace ha
