#pragma once
// The monitor: one object on Qt's main thread that owns the tray icon and its menu and
// runs the 1 s heartbeat over the agent's status file.
//
// Threads: everything here runs on the Qt thread. Distributed notifications and clock
// changes arrive on the bridge's run-loop thread and are handed over with postToQtThread;
// the status folder's watch and the terminating signals are descriptors on Qt's own loop.
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/agent_state_reader.h"
#include "monitor/app/full_disk_access_offer.h"
#include "monitor/app/menu_agent_switch.h"
#include "monitor/app/status_menu.h"
#include "monitor/monitor_preferences.h"
#include "monitor/monitor_update_checks.h"
#include "monitor/status_icon_queue.h"
#include "pane/qt/qt_run_loop_bridge.h"
#include "platform/clock_watch.h"
#include "platform/distributed_notifications.h"
#include "platform/folder_entry_watch.h"

namespace ha {

class MonitorDaemon : public MonitorUpdateChecks::Display {
 public:
  // `signalFd`: a signalfd of the terminating signals, which main() has blocked.
  explicit MonitorDaemon(int signalFd);
  ~MonitorDaemon();

  // Removes the tray icon, stops the timers and observers, saves the preferences and logs
  // the terminated line. Runs once; later calls do nothing.
  void shutdown();

  // The status menu's items 101, 104 and 108 are in menu_; an update offered (see
  // MonitorUpdateChecks) shows 101 in place of 108 with 104 titled for its version. The
  // update icon is tag 4 while the agent runs, else 5 (they swap with it).
  MonitorPreferences& preferences() { return preferences_; }
  bool updateIsAvailable() const { return updateChecks_ && updateChecks_->updateIsAvailable(); }
  bool menuShouldFlash() const { return menuShouldFlash_ || flashForErrors_; }
  void setMenuShouldFlash(bool flash) override;

 private:
  std::string text(const std::string& key) const;
  void writePlaceholderIfMissing();
  void installStatusItem();
  void observerActive();
  void heartbeat();
  void refreshMenu();
  void rebuildMenus(const AgentState* state);
  void showNewErrorNotifications(const AgentState* snapshot);
  void setCurrentMenuImageByTag(int32_t tag);
  void menuWillOpen(QMenu* menu);
  void menuDidClose(QMenu* menu);
  void openPreferences();
  void statusFolderChanged();
  void signalReceived();
  void quitMessageReceived(uid_t sender);
  void startUpdateChecks();

  // How an update shows in the tray (MonitorUpdateChecks::Display).
  bool agentActive() const override { return agentActive_; }
  void queueIcon(int32_t tag) override { statusQueue_.add(tag); }
  void removeIcon(int32_t tag) override { statusQueue_.remove(tag); }
  void setDownloadItemTitle(const std::string& title) override;

  MonitorPreferences preferences_;
  AgentStateReader reader_;
  FolderEntryWatch statusWatch_;
  std::unique_ptr<QSocketNotifier> statusNotifier_;
  int signalFd_;
  std::unique_ptr<QSocketNotifier> signalNotifier_;

  StatusMenu menu_;
  QSystemTrayIcon tray_;
  std::map<int32_t, QIcon> icons_;
  QTimer heartbeatTimer_, refreshTimer_, trayRetryTimer_;
  std::vector<QMenu*> openMenus_;  // innermost last

  StatusIconQueue statusQueue_;
  int32_t currentMenuImageTag_ = 0;
  bool agentActive_ = false;
  bool menuShouldFlash_ = false;
  bool flashForErrors_ = false;
  bool shouldQuit_ = false;
  bool shutDown_ = false;
  bool shownUpdateAvailable_ = false;  // what the menu shows
  std::optional<double> lastAlertedErrorDate_;
  // The newest error time posted; the launch time at first, so older errors never are.
  std::optional<double> lastNotificationShownDate_;
  // The desktop notifications, and the offer of full disk access among them.
  FullDiskAccessOffer fullDiskAccess_{{[this] { return reader_.agentState(); },
                                       [this](const std::string& key) { return text(key); }, &preferences_, &tray_}};
  // Starting and stopping the agent through the helper tool (the menu's start/stop item).
  std::unique_ptr<MenuAgentSwitch> agentSwitch_;

  QtRunLoopBridge bridge_;
  DistributedNotificationCenter::ObserverId quitObserver_ = 0;
  ClockWatch clockWatch_;
  // After the bridge: the checker's downloads and the daily timer run on its loop.
  std::unique_ptr<VLNVersionChecker> updateChecker_;
  std::unique_ptr<MonitorUpdateChecks> updateChecks_;
};

}  // namespace ha
