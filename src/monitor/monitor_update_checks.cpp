/*
 * Decides when the version checker is asked and carries its answer to the tray and the
 * preferences. On the automatic path autoUpdate starts a network test on its own thread, the test
 * raises shouldAutoUpdate_, and the next heartbeat takes the flag and checks without dialogs. The
 * manual check and the download item share one interface, made on first use and set as the
 * checker's delegate before it is needed.
 */
#include "monitor/monitor_update_checks.h"

#include <ctime>

#include "base/value.h"
#include "platform/bundle.h"

namespace ha {

// The checker, preferences, display and loop are held by reference and must outlive this object;
// the destructor still uses the loop and the checker.
MonitorUpdateChecks::MonitorUpdateChecks(VLNVersionChecker& checker, MonitorPreferences& preferences,
                                         Display& display, InterfaceFactory makeInterface, RunLoop& timerLoop,
                                         Reachability internetConnected, std::string productCode,
                                         std::string productVersion)
    : checker_(checker),
      preferences_(preferences),
      display_(display),
      makeInterface_(std::move(makeInterface)),
      timerLoop_(timerLoop),
      internetConnected_(std::move(internetConnected)),
      productCode_(std::move(productCode)),
      productVersion_(std::move(productVersion)) {}

MonitorUpdateChecks::~MonitorUpdateChecks() {
  // The timer is cancelled before the join, since a later firing would start another test on an
  // object being destroyed. The join is needed because destroying a joinable std::thread ends the
  // program.
  if (timer_) timerLoop_.cancelTimer(timer_);
  waitForNetworkTest();
  // The interface dies with this object, so the checker must not keep pointing to it; a delegate
  // set by someone else is left alone.
  if (interface_ && checker_.uiDelegate() == interface_.get()) checker_.setUIDelegate(nullptr);
}

void MonitorUpdateChecks::start() {
  scheduleDailyTimer();
  autoUpdate();
}

void MonitorUpdateChecks::scheduleDailyTimer() {
  // Cancelling first keeps a single timer, and the day is counted anew from this call.
  if (timer_) timerLoop_.cancelTimer(timer_);
  timer_ = timerLoop_.scheduleTimer(kDailySeconds, /*repeats=*/true, [this] { autoUpdate(); });
}

bool MonitorUpdateChecks::dailyTimerPending() const { return timer_ && timerLoop_.timerPending(timer_); }

void MonitorUpdateChecks::autoUpdate() {
  if (!preferences_.automaticallyCheckForUpdates()) return;
  // Assigning to a joinable std::thread ends the program, so the previous test is joined first,
  // even one that finished long ago. The test itself never takes this lock, so joining while
  // holding it cannot deadlock.
  std::lock_guard<std::mutex> g(networkTestMutex_);
  if (networkTest_.joinable()) networkTest_.join();
  networkTest_ = std::thread([this] {
    // A test that finds no network leaves the flag as it is, so an earlier success still waits for
    // its heartbeat.
    if (internetConnected_()) shouldAutoUpdate_ = true;
  });
}

void MonitorUpdateChecks::waitForNetworkTest() {
  std::lock_guard<std::mutex> g(networkTestMutex_);
  if (networkTest_.joinable()) networkTest_.join();
}

void MonitorUpdateChecks::heartbeat() {
  // Reading and lowering the flag is one atomic step: several successes before a heartbeat give
  // one check, and one that arrives during the check is kept for the next heartbeat.
  if (shouldAutoUpdate_.exchange(false)) checkForUpdates();
}

void MonitorUpdateChecks::prepareChecker(bool automatic) {
  checker_.setProductCode(productCode_);
  checker_.setProductVersion(productVersion_);
  checker_.setAutoInducedFlag(automatic);
}

int32_t MonitorUpdateChecks::updateIconTag() const {
  return display_.agentActive() ? kUpdateIconAgentRunning : kUpdateIconAgentStopped;
}

void MonitorUpdateChecks::markAvailable(const std::string& version, bool queueIcon) {
  if (queueIcon && !updateIsAvailable_) display_.queueIcon(updateIconTag());
  updateIsAvailable_ = true;
  display_.setDownloadItemTitle(
      fillPlaceholders(Bundle::main().localizedString("DOWNLOAD_VERSION_FMT", "Monitor"), {version}));
  display_.setMenuShouldFlash(true);
}

void MonitorUpdateChecks::clearAvailable() {
  if (updateIsAvailable_) display_.removeIcon(updateIconTag());
  updateIsAvailable_ = false;
}

void MonitorUpdateChecks::storeCheckDate() {
  // std::time counts from 1970 and stored dates from 2001, so Unix time 978307260 is stored as 60.
  preferences_.setUpdateLastCheckedDate(double(std::time(nullptr)) - kSecondsFrom1970To2001);
}

void MonitorUpdateChecks::checkForUpdates() {
  prepareChecker(/*automatic=*/true);
  // A manual check or a download may have left its delegate set, which would let this quiet check
  // reach the dialogs.
  checker_.setUIDelegate(nullptr);
  if (checker_.checkForUpdate()) {
    const auto version = checker_.currentVersionStr();
    // With 3.0 ignored, an available 3.0 clears the mark and 3.1 sets it. No version and none
    // ignored are both nullopt, compare equal and also clear it.
    if (checker_.updateIsAvailable() && version != preferences_.ignoredUpdateVersion())
      markAvailable(version.value_or(""), /*queueIcon=*/true);
    else
      clearAvailable();
  }
  // Reached after a failed check too, which leaves the mark untouched; the manual check returns
  // before storing a date when it fails.
  storeCheckDate();
}

UpdateUserInterface& MonitorUpdateChecks::ensureInterface() {
  // The preferences are read into the interface just once, when it is made; from then on its
  // choices flow back through onUserChoice.
  if (!interface_) {
    interface_ = makeInterface_();
    interface_->setIgnoredProductVersion(preferences_.ignoredUpdateVersion());
    interface_->setCustomDownloadFolder(preferences_.customDownloadFolder());
    interface_->onUserChoice = [this](UpdateUserChoice choice) { updatePreferenceDidChange(choice); };
  }
  return *interface_;
}

void MonitorUpdateChecks::doManualCheckForUpdates() {
  UpdateUserInterface& ui = ensureInterface();
  checker_.setUIDelegate(&ui);
  ui.setOnlyDisplaysUpdates(false);
  ui.setPerformUpdateOnTerminate(false);
  prepareChecker(/*automatic=*/false);
  if (!checker_.checkForUpdate()) {
    checker_.setUIDelegate(nullptr);
    return;
  }
  if (!checker_.updateIsAvailable())
    checker_.setUIDelegate(nullptr);
  else if (preferences_.automaticallyCheckForUpdates())
    markAvailable(checker_.currentVersionStr().value_or(""), /*queueIcon=*/false);
  storeCheckDate();
  scheduleDailyTimer();
}

void MonitorUpdateChecks::downloadUpdate() {
  UpdateUserInterface& ui = ensureInterface();
  checker_.setUIDelegate(&ui);
  ui.setOnlyDisplaysUpdates(true);
  ui.setPerformUpdateOnTerminate(false);
  // No new check is made: the interface is handed the checker as if a check had just ended.
  ui.updateCheckCompletedForVersionChecker(checker_);
}

void MonitorUpdateChecks::updatePreferenceDidChange(UpdateUserChoice choice) {
  if (choice != UpdateUserChoice::IgnoredUpdate && choice != UpdateUserChoice::SetDownloadPath &&
      choice != UpdateUserChoice::DeferredUpdate && choice != UpdateUserChoice::DownloadCompleted)
    return;
  if (interface_) {
    preferences_.setIgnoredUpdateVersion(interface_->ignoredProductVersion());
    preferences_.setCustomDownloadFolder(interface_->customDownloadFolder());
  }
  if (choice != UpdateUserChoice::IgnoredUpdate) return;
  // This compares with the preference written just above, so the mark stays if the checker's
  // available version is not the one now ignored.
  if (checker_.updateIsAvailable() && checker_.currentVersionStr() != preferences_.ignoredUpdateVersion()) return;
  clearAvailable();
}

}  // namespace ha
