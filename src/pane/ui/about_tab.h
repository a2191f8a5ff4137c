#pragma once
// The settings window's About tab: the version, a summary of the running agent built from
// its status file (rebuilt on a timer when the file changed, at least every 30th tick),
// and the update check with the date of the last one. It is shown while the window is
// locked too.
//
// Qt's thread only.
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pane/core/status_summary.h"

class QLabel;
class QPushButton;
class QTextEdit;

namespace ha {

class Bundle;
class RunLoop;
class SettingsIO;
class VLNVersionChecker;
class VLNVersionCheckerUIDelegate;

struct AboutTabHooks {
  Bundle* bundle = nullptr;
  SettingsIO* io = nullptr;  // the update choices' reads and writes
  std::function<bool()> isDaemonRunning;
  std::function<bool()> unlocked;  // update choices are stored only while unlocked
  std::string statusFilePath;
  int statusTimerMilliseconds = 1000;
  // Before each tick's summary: the window follows the agent.
  std::function<void()> tick;
  // The update check; none: the button does nothing.
  VLNVersionChecker* updateChecker = nullptr;
  RunLoop* updateLoop = nullptr;
  std::function<double()> now;  // seconds since 2001
  QWidget* parentWindow = nullptr;
  QPushButton* helpButton = nullptr;  // the window's, placed at the row's end
};

class AboutTab : public QWidget {
 public:
  explicit AboutTab(AboutTabHooks hooks);
  ~AboutTab() override;

  // Rebuilds the summary (on the timer only when the rule says so); the first call starts
  // the timer.
  void updateStatus(bool fromTimer);
  void showVersion();
  void showLastChecked(std::optional<double> secondsSince2001);
  // The stored update choices are read first, off Qt's thread; the check starts when they
  // come back.
  void checkForUpdates();
  // The update interface's ignored version and download folder, stored while unlocked.
  void updatePreferenceDidChange();
  // The update interface's choices stored (the window closing while unlocked).
  void storeUpdateChoices();
  // Opens the installer of a downloaded update that waits for the window to close.
  void doPostInstall();

  const QString& statusText() const { return shown_; }
  int32_t sessionCount() const { return sessionCount_; }
  // "sessionct" of the status file read now.
  int32_t activeConnectionsCount() const;

 private:
  void startUpdateCheck();
  void show(const QString& text);
  std::string text(const char* key) const;

  AboutTabHooks hooks_;
  QLabel* version_ = nullptr;
  QTextEdit* statusView_ = nullptr;
  QPushButton* checkButton_ = nullptr;
  QLabel* lastChecked_ = nullptr;
  QTimer timer_;
  bool timerStarted_ = false;
  StatusTickRule tickRule_;
  QString shown_;
  int32_t sessionCount_ = 0;
  std::unique_ptr<VLNVersionCheckerUIDelegate> updateInterface_;
};

}  // namespace ha
