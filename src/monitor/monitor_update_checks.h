#pragma once
// The monitor's update checks: a daily background test of the network, then a quiet check
// at the next heartbeat; a manual check that shows every outcome; and the user's choices in
// the update interface stored in the monitor's preferences. Free of any toolkit: the tray
// is reached through UpdateDisplay, the dialogs through UpdateUserInterface.
//
// Threads: everything runs on the monitor's main thread except the network test, which
// runs on a thread of its own and only sets a flag; the daily timer lives on `timerLoop`
// and only starts that test.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "monitor/monitor_preferences.h"
#include "pane/update/update_user_interface.h"
#include "pane/update/version_checker.h"
#include "platform/run_loop.h"

namespace ha {

class MonitorUpdateChecks {
 public:
  static constexpr double kDailySeconds = 86400;
  // Icon tags of an available update, with the agent running or not.
  static constexpr int32_t kUpdateIconAgentRunning = 4;
  static constexpr int32_t kUpdateIconAgentStopped = 5;

  // How an update shows in the tray.
  class Display {
   public:
    virtual ~Display() = default;
    virtual bool agentActive() const = 0;
    virtual void queueIcon(int32_t tag) = 0;
    virtual void removeIcon(int32_t tag) = 0;
    // The download item's title ("Download Version 3.0").
    virtual void setDownloadItemTitle(const std::string& title) = 0;
    virtual void setMenuShouldFlash(bool flash) = 0;
  };

  using InterfaceFactory = std::function<std::unique_ptr<UpdateUserInterface>()>;
  using Reachability = std::function<bool()>;

  // `productCode`/`productVersion`: what is checked; `internetConnected`: the network test.
  MonitorUpdateChecks(VLNVersionChecker& checker, MonitorPreferences& preferences, Display& display,
                      InterfaceFactory makeInterface, RunLoop& timerLoop, Reachability internetConnected,
                      std::string productCode, std::string productVersion);
  ~MonitorUpdateChecks();  // cancels the timer, waits for a running network test
  MonitorUpdateChecks(const MonitorUpdateChecks&) = delete;
  MonitorUpdateChecks& operator=(const MonitorUpdateChecks&) = delete;

  // Schedules the daily timer and runs autoUpdate once.
  void start();
  // Timer target: starts the network test when automatic checks are on.
  void autoUpdate();
  // Heartbeat: runs checkForUpdates when the network test found the network.
  void heartbeat();
  // The quiet check (no dialogs).
  void checkForUpdates();
  // Menu actions.
  void doManualCheckForUpdates();
  void downloadUpdate();
  // The update interface's choices.
  void updatePreferenceDidChange(UpdateUserChoice choice);

  bool updateIsAvailable() const { return updateIsAvailable_; }
  bool dailyTimerPending() const;
  // Waits until a running network test has ended (tests).
  void waitForNetworkTest();

 private:
  void scheduleDailyTimer();
  void prepareChecker(bool automatic);
  UpdateUserInterface& ensureInterface();
  void markAvailable(const std::string& version, bool queueIcon);
  void clearAvailable();
  int32_t updateIconTag() const;
  void storeCheckDate();

  VLNVersionChecker& checker_;
  MonitorPreferences& preferences_;
  Display& display_;
  InterfaceFactory makeInterface_;
  RunLoop& timerLoop_;
  Reachability internetConnected_;
  std::string productCode_, productVersion_;

  std::unique_ptr<UpdateUserInterface> interface_;
  RunLoop::TimerId timer_ = 0;
  std::mutex networkTestMutex_;  // the timer's thread and the main thread start and join the test
  std::thread networkTest_;
  std::atomic<bool> shouldAutoUpdate_{false};
  bool updateIsAvailable_ = false;
};

}  // namespace ha
