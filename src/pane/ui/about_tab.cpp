/*
 * Builds the tab's widgets and fills them from the bundle, the agent's status file and the update
 * checker. The first status update starts a timer, and later ticks reread the file only when the
 * tick rule asks for it. An update check first loads the stored choices, then creates the update
 * interface once and keeps it for later checks. Choices made in that interface go back to the
 * settings store through the same I/O object.
 */
#include "pane/ui/about_tab.h"

#include <sys/stat.h>

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "pane/core/pane_settings_store.h"
#include "pane/ui/settings_io.h"
#include "pane/update/ui/version_checker_ui.h"
#include "platform/bundle.h"
#include "platform/status_file_io.h"

namespace ha {

namespace {

// Seconds since 1970 with the nanoseconds as a fraction, so two writes within one second can still
// differ; empty when the file cannot be examined.
std::optional<double> modificationDate(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
}

// The input counts from 2001, so it is shifted to 1970 and scaled to milliseconds: 0 gives the
// first moment of 2001 in UTC, shown in local time.
QString dateText(double secondsSince2001) {
  QDateTime when = QDateTime::fromMSecsSinceEpoch(qint64((secondsSince2001 + kSecondsFrom1970To2001) * 1000));
  QLocale locale;
  return locale.toString(when.date(), QStringLiteral("MMM d, yyyy")) + " " +
         locale.toString(when.time(), QLocale::LongFormat);
}

}  // namespace

AboutTab::AboutTab(AboutTabHooks hooks) : hooks_(std::move(hooks)) {
  setObjectName("About");
  auto* layout = new QVBoxLayout(this);
  version_ = new QLabel;
  version_->setObjectName("_versionNumberField");
  version_->setAlignment(Qt::AlignCenter);
  layout->addWidget(version_);
  statusView_ = new QTextEdit;
  statusView_->setObjectName("_statusView");
  statusView_->setReadOnly(true);
  statusView_->setFrameStyle(QFrame::NoFrame);
  statusView_->viewport()->setAutoFillBackground(false);
  layout->addWidget(statusView_, 1);
  auto* row = new QHBoxLayout;
  checkButton_ = new QPushButton(QString::fromStdString(text("BUTTON_CHECK_FOR_UPDATES")));
  checkButton_->setObjectName("_checkForUpdatesNowButton");
  // Room around the title: the style alone leaves about a pixel.
  const QFontMetrics metrics = checkButton_->fontMetrics();
  const int unit = metrics.averageCharWidth();
  const QSize hint = checkButton_->sizeHint();
  // With an average character 7 pixels wide and a font height of 16, the button is at least the
  // title plus 42 pixels wide and 16 + 7 + 3 = 26 high, unless the style's hint is larger.
  checkButton_->setMinimumSize(std::max(hint.width(), metrics.horizontalAdvance(checkButton_->text()) + 6 * unit),
                               std::max(hint.height(), metrics.height() + unit + unit / 2));
  QObject::connect(checkButton_, &QPushButton::clicked, this, [this] { checkForUpdates(); });
  row->addWidget(checkButton_);
  lastChecked_ = new QLabel;
  lastChecked_->setObjectName("_updateLastCheckedDateField");
  lastChecked_->setTextFormat(Qt::PlainText);
  row->addWidget(lastChecked_, 1);
  // Through the layout the button becomes a child of this tab.
  if (hooks_.helpButton) row->addWidget(hooks_.helpButton);
  layout->addLayout(row);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { updateStatus(true); });
}

AboutTab::~AboutTab() = default;

std::string AboutTab::text(const char* key) const { return hooks_.bundle->localizedString(key); }

// Alignment belongs to the text blocks, so it is merged over the whole document again after each
// new text.
void AboutTab::show(const QString& shown) {
  shown_ = shown;
  statusView_->setPlainText(shown);
  QTextCursor all(statusView_->document());
  all.select(QTextCursor::Document);
  QTextBlockFormat centred;
  centred.setAlignment(Qt::AlignCenter);
  all.mergeBlockFormat(centred);
}

void AboutTab::updateStatus(bool fromTimer) {
  if (!timerStarted_) {
    timerStarted_ = true;
    timer_.start(hooks_.statusTimerMilliseconds);
  }
  // Runs before the agent's state is asked for, so the summary below reflects whatever the hook
  // changed, and it runs even on ticks that keep the old text.
  if (fromTimer && hooks_.tick) hooks_.tick();
  if (!hooks_.isDaemonRunning()) {
    show(QString::fromStdString(text("NOT_RUNNING")));
    return;
  }
  // The rule sees only timer ticks with a running agent; a direct call skips it and always rereads
  // the file.
  if (fromTimer && tickRule_.onTick(modificationDate(hooks_.statusFilePath)) == StatusTickRule::Decision::Keep) return;
  std::optional<Value> status = readStatusPropertyList(hooks_.statusFilePath);
  std::optional<StatusSummary> summary;
  if (status) summary = statusSummaryText(*status, [this](const char* key) { return text(key); });
  // A status file that cannot be read, or gives no summary, clears the text instead of leaving an
  // outdated one.
  if (!summary) {
    show(QString());
    return;
  }
  sessionCount_ = summary->sessionCount;
  show(QString::fromStdString(summary->text));
}

int32_t AboutTab::activeConnectionsCount() const {
  return activeConnectionsIn(readStatusPropertyList(hooks_.statusFilePath));
}

void AboutTab::showVersion() {
  auto version = hooks_.bundle->infoValue("CFBundleShortVersionString");
  // A missing or non-string version leaves just "v".
  version_->setText("v" + QString::fromStdString(version && version->isString() ? version->stringValue() : ""));
}

void AboutTab::showLastChecked(std::optional<double> date) {
  if (date)
    lastChecked_->setText(
        QString::fromStdString(fillPlaceholders(text("LAST_CHECKED_FOR_UPDATE"), {dateText(*date).toStdString()})));
  else
    lastChecked_->setText(QString::fromStdString(text("NEVER_CHECKED_FOR_UPDATE")));
}

void AboutTab::checkForUpdates() {
  if (!hooks_.updateChecker || !hooks_.updateLoop) return;
  // An existing interface already holds the current choices, so the store is not read again.
  if (updateInterface_) return startUpdateCheck();
  // The choices stored before, read off Qt's thread; the check starts once they are known.
  using Choices = std::pair<std::optional<std::string>, std::optional<std::string>>;
  hooks_.io->read<Choices>(
      [](PaneSettingsStore& store) {
        return Choices{store.preferenceIgnoredUpdateVersion(), store.preferenceCustomDownloadFolder()};
      },
      [this](Choices stored) {
        // Tested again because a second click may come before the first read returns: the first
        // continuation then builds the interface and the second only starts a check.
        if (!updateInterface_) {
          updateInterface_ = std::make_unique<VLNVersionCheckerUIDelegate>(*hooks_.updateLoop);
          updateInterface_->setIgnoredProductVersion(stored.first);
          updateInterface_->setCustomDownloadFolder(stored.second);
          updateInterface_->setParentWindow(hooks_.parentWindow);
          updateInterface_->onUserChoice = [this](UpdateUserChoice choice) {
            // Only these outcomes lead to storing the ignored version and the download folder;
            // others leave the store alone.
            if (choice == UpdateUserChoice::IgnoredUpdate || choice == UpdateUserChoice::SetDownloadPath ||
                choice == UpdateUserChoice::DeferredUpdate || choice == UpdateUserChoice::DownloadCompleted)
              updatePreferenceDidChange();
          };
          // The checker gets a plain pointer while the tab keeps ownership, and gets it before the
          // check below starts.
          hooks_.updateChecker->setUIDelegate(updateInterface_.get());
        }
        startUpdateCheck();
      });
}

void AboutTab::startUpdateCheck() {
  hooks_.updateChecker->setAuxCode("0");
  hooks_.updateChecker->setInstanceID("0");
  // When no check starts, neither the shown date nor the stored one moves.
  if (!hooks_.updateChecker->checkForUpdate()) return;
  // The system clock counts from 1970, so the offset is subtracted to get seconds since 2001, the
  // form the label and the store use.
  const double now =
      hooks_.now ? hooks_.now() : double(QDateTime::currentSecsSinceEpoch()) - kSecondsFrom1970To2001;
  showLastChecked(now);
  hooks_.io->write([now](PaneSettingsStore& store) { store.setPreferenceUpdateLastCheckedDate(now); });
}

// Choices made while locked are not stored here; they stay in the interface object, where a later
// store picks them up.
void AboutTab::updatePreferenceDidChange() {
  if (hooks_.unlocked()) storeUpdateChoices();
}

void AboutTab::storeUpdateChoices() {
  // Without an interface no choices were loaded or made, and the stored ones must not be
  // overwritten.
  if (!updateInterface_) return;
  // Both values are copied into the function now, so the write does not touch the interface object
  // when it runs.
  hooks_.io->write([version = updateInterface_->ignoredProductVersion(),
                    folder = updateInterface_->customDownloadFolder()](PaneSettingsStore& store) {
    store.setPreferenceIgnoredUpdateVersion(version);
    store.setPreferenceCustomDownloadFolder(folder);
  });
}

// Does nothing when no update interface was ever created.
void AboutTab::doPostInstall() {
  if (updateInterface_) updateInterface_->doPostInstall();
}

}  // namespace ha
