// labels: integration
#include "monitor/monitor_update_checks.h"

#include <atomic>

#include "pane/core/pane_settings_store.h"
#include "pane/update/update_server_fixture.h"
#include "support/temp_dir.h"

namespace ha {
namespace {

using test::UpdateServerTest;

// Test double for the menu. Tags are kept in call order so a test can compare the whole vector,
// which also catches an extra or repeated call. Tests set `active` before a check to steer which
// icon tag is used.
struct RecordingDisplay : MonitorUpdateChecks::Display {
  bool active = false;
  std::vector<int32_t> queued, removed;
  std::string downloadTitle;
  int flashes = 0;
  bool agentActive() const override { return active; }
  void queueIcon(int32_t tag) override { queued.push_back(tag); }
  void removeIcon(int32_t tag) override { removed.push_back(tag); }
  void setDownloadItemTitle(const std::string& title) override { downloadTitle = title; }
  // The bool adds 0 or 1, so only calls that turn flashing on are counted.
  void setMenuShouldFlash(bool flash) override { flashes += flash; }
};

// Stands in for the dialogs: records what the checker tells it; the test plays the user.
struct RecordingInterface : UpdateUserInterface {
  using UpdateUserInterface::tell;
  int completed = 0, errors = 0;
  // `performOnTerminate` starts as true so that finding it false later proves the setter was
  // called.
  bool onlyUpdates = false, performOnTerminate = true;
  std::optional<std::string> ignored, folder;
  void updateCheckCompletedForVersionChecker(VLNVersionChecker&) override { ++completed; }
  void errorOccuredForVersionChecker(VLNVersionChecker&) override { ++errors; }
  void downloadInProgressForVersionChecker(VLNVersionChecker&) override {}
  void downloadCompletedForVersionChecker(VLNVersionChecker&) override {}
  void downloadAbortedForVersionChecker(VLNVersionChecker&) override {}
  void setOnlyDisplaysUpdates(bool v) override { onlyUpdates = v; }
  std::optional<std::string> ignoredProductVersion() const override { return ignored; }
  void setIgnoredProductVersion(std::optional<std::string> v) override { ignored = std::move(v); }
  std::optional<std::string> customDownloadFolder() const override { return folder; }
  void setCustomDownloadFolder(std::optional<std::string> v) override { folder = std::move(v); }
  void setPerformUpdateOnTerminate(bool v) override { performOnTerminate = v; }

  // The version is stored before `tell`, because the choice carries no version and whoever handles
  // it has to read it back from this object. It is fixed at 3.0, so the test must be offering 3.0.
  void userIgnores() {
    ignored = "3.0";
    tell(UpdateUserChoice::IgnoredUpdate);
  }
};

class MonitorUpdateChecksTest : public UpdateServerTest {
 protected:
  // Members are built in declaration order, so `checks_` stays last: it is handed the checker,
  // preferences, display and loop declared above it, and is destroyed before them.
  MonitorUpdateChecksTest()
      : preferences_(prefsDir_.path().string()),
        checker_(settings(), loop_),
        checks_(
            checker_, preferences_, display_,
            [this] {
              auto ui = std::make_unique<RecordingInterface>();
              // Ownership goes to the caller and `ui_` is only a borrowed pointer to the newest
              // interface. It stays null until the factory runs, which is how tests tell that no
              // dialog was made.
              ui_ = ui.get();
              return ui;
            },
            loop_, [this] { ++networkTests_; return reachable_.load(); }, "HalvoAgent", "2.0") {}

  // This hides the fixture's function of the same name, so the inner call has to be qualified.
  void offer(const std::string& version) {
    script({{kScriptPath, updateReply(UpdateServerTest::offer(version, "/dl/HalvoAgent.tar.gz"))},
            {"/dl/HalvoAgent.tar.gz", file("bytes")}});
  }
  void offerNothing() { script({{kScriptPath, updateReply({{"UPDATE", "NO"}})}}); }
  // Only requests for the script path count, so fetching the archive does not raise the number.
  size_t scriptRequests() const {
    size_t n = 0;
    for (const Value& r : server_->requests()) n += r.find("path")->stringValue() == kScriptPath;
    return n;
  }
  // The daily timer's first run: the network test, then the heartbeat.
  void startAndBeat() {
    checks_.start();
    // The wait puts the network result in place before the heartbeat acts on it. It also returns
    // when no network test was made, as with automatic checks off.
    checks_.waitForNetworkTest();
    checks_.heartbeat();
  }

  test::TempDir prefsDir_;
  MonitorPreferences preferences_;
  RunLoop loop_;
  VLNVersionChecker checker_;
  RecordingDisplay display_;
  RecordingInterface* ui_ = nullptr;
  // Atomic, as is the counter below, so the network test callback may run on another thread while
  // the test body uses them.
  std::atomic<bool> reachable_{true};
  std::atomic<int> networkTests_{0};
  MonitorUpdateChecks checks_;
};

TEST_F(MonitorUpdateChecksTest, TheDailyCheckMarksANewVersionQuietly) {
  offer("3.0");
  startAndBeat();
  EXPECT_TRUE(checks_.dailyTimerPending());
  EXPECT_EQ(lastQuery()["auto"].stringValue(), "1");
  EXPECT_EQ(lastQuery()["prod"].stringValue(), "HalvoAgent");
  EXPECT_EQ(lastQuery()["vers"].stringValue(), "2.0");
  EXPECT_TRUE(checks_.updateIsAvailable());
  EXPECT_EQ(display_.queued, std::vector<int32_t>{MonitorUpdateChecks::kUpdateIconAgentStopped});
  EXPECT_EQ(display_.downloadTitle, "Download Version 3.0");
  EXPECT_EQ(display_.flashes, 1);
  EXPECT_EQ(ui_, nullptr) << "no dialogs for the daily check";
  EXPECT_TRUE(preferences_.updateLastCheckedDate().has_value());

  offerNothing();
  // The agent's state changes between the two checks, so the tag removed is the running one
  // although the stopped one was queued: the tag follows the state at the time of the call.
  display_.active = true;
  checks_.checkForUpdates();
  EXPECT_FALSE(checks_.updateIsAvailable());
  EXPECT_EQ(display_.removed, std::vector<int32_t>{MonitorUpdateChecks::kUpdateIconAgentRunning});
}

TEST_F(MonitorUpdateChecksTest, NoNetworkMeansNoCheckThatDay) {
  offer("3.0");
  reachable_ = false;
  startAndBeat();
  // One network test and no script request show that the negative answer itself stopped the check.
  EXPECT_EQ(networkTests_, 1);
  EXPECT_EQ(scriptRequests(), 0u);
  EXPECT_FALSE(checks_.updateIsAvailable());
}

TEST_F(MonitorUpdateChecksTest, WithAutomaticChecksOffOnlyTheManualCheckRunsAndItRestartsTheTimer) {
  // Written through a second domain object on the same directory after `preferences_` was built,
  // so the setting has to be picked up when the checks start, not at construction.
  ASSERT_TRUE(PreferenceDomain(kMonitorPreferenceDomain, prefsDir_.path().string())
                  .setValue(kAutomaticallyCheckForUpdatesKey, Value::boolean(false)));
  offer("3.0");
  startAndBeat();
  // Zero here means the setting is consulted before the network is even tested.
  EXPECT_EQ(networkTests_, 0);
  EXPECT_EQ(scriptRequests(), 0u);

  checks_.doManualCheckForUpdates();
  EXPECT_EQ(lastQuery()["auto"].stringValue(), "0");
  ASSERT_NE(ui_, nullptr);
  EXPECT_EQ(ui_->completed, 1) << "the update panel is shown";
  EXPECT_FALSE(ui_->onlyUpdates);
  EXPECT_FALSE(ui_->performOnTerminate);
  EXPECT_FALSE(checks_.updateIsAvailable()) << "but the menu stays unmarked";
  EXPECT_TRUE(display_.queued.empty());
  EXPECT_TRUE(checks_.dailyTimerPending());
  EXPECT_TRUE(preferences_.updateLastCheckedDate().has_value());
}

TEST_F(MonitorUpdateChecksTest, IgnoringAVersionUnmarksItUntilANewerOneIsOffered) {
  offer("3.0");
  checks_.doManualCheckForUpdates();
  // Automatic checks are left at their default here, so a manual check does mark the update,
  // unlike in the test above where they are off.
  ASSERT_TRUE(checks_.updateIsAvailable());
  EXPECT_TRUE(display_.queued.empty()) << "a manual check queues no icon";

  ui_->userIgnores();
  EXPECT_EQ(preferences_.ignoredUpdateVersion(), "3.0");
  EXPECT_FALSE(checks_.updateIsAvailable());
  // The removal is issued even though no icon was queued before.
  EXPECT_EQ(display_.removed.size(), 1u);

  // The server still offers 3.0, which equals the stored ignored version, so nothing is marked;
  // 3.1 below differs and is.
  checks_.checkForUpdates();
  EXPECT_FALSE(checks_.updateIsAvailable()) << "the ignored version again";
  offer("3.1");
  checks_.checkForUpdates();
  EXPECT_TRUE(checks_.updateIsAvailable());
  EXPECT_EQ(display_.downloadTitle, "Download Version 3.1");
}

TEST_F(MonitorUpdateChecksTest, FailedChecksKeepTheStateAndOnlyTheAutomaticOneIsDated) {
  offer("3.0");
  checks_.checkForUpdates();
  ASSERT_TRUE(checks_.updateIsAvailable());
  script({});  // every request now fails
  // The first check has already set the date. Clearing it lets the expectations below show which
  // failed check writes a new one.
  preferences_.setUpdateLastCheckedDate(std::nullopt);
  checks_.doManualCheckForUpdates();
  EXPECT_EQ(ui_->errors, 1);
  // A failed manual check detaches its interface from the checker, whereas the successful
  // hand-over in the next test leaves it attached.
  EXPECT_EQ(checker_.uiDelegate(), nullptr);
  EXPECT_FALSE(preferences_.updateLastCheckedDate().has_value());
  checks_.checkForUpdates();
  EXPECT_TRUE(checks_.updateIsAvailable());
  EXPECT_TRUE(preferences_.updateLastCheckedDate().has_value());
}

TEST_F(MonitorUpdateChecksTest, TheDownloadItemHandsTheLastResultToTheInterfaceForUpdatesOnly) {
  offer("3.0");
  checks_.checkForUpdates();
  // The quiet check created no interface, so `ui_` is first set here, and its single completion
  // comes from the result the checker already holds.
  checks_.downloadUpdate();
  ASSERT_NE(ui_, nullptr);
  EXPECT_EQ(ui_->completed, 1);
  EXPECT_TRUE(ui_->onlyUpdates);
  EXPECT_EQ(checker_.uiDelegate(), ui_);

  // The folder is set first because `tell` passes only the kind of choice; the path is then read
  // from the interface and saved to the preferences.
  ui_->folder = "/home/someone/Updates";
  ui_->tell(UpdateUserChoice::SetDownloadPath);
  EXPECT_EQ(preferences_.customDownloadFolder(), "/home/someone/Updates");
}

}  // namespace
}  // namespace ha
