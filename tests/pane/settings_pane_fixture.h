#pragma once
// The settings window offscreen for tests: a configured agent in a preference domain served
// by the stand-in tool, a lock that opens when asked, the process list and the port test as
// the test says, and the window's URLs and "Preferences Changed" posts recorded.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QAbstractButton>
#include <QTabWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "agent/settings/preference_keys.h"
#include "pane/fake_tool.h"
#include "pane/offscreen_application.h"
#include "pane/qt/qt_run_loop_bridge.h"
#include "pane/ui/settings_pane.h"
#include "platform/bundle.h"
#include "platform/status_file_io.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace ha::test {


class FakeLock : public PaneLock {
 public:
  bool isAuthenticated() const override { return unlocked; }
  int authorize() override {
    ++asked;
    if (answer == 0 && !unlocked) {
      unlocked = true;
      if (didAuthorize) didAuthorize();
    }
    return answer;
  }
  void deauthorize() override {
    if (!unlocked) return;
    unlocked = false;
    if (didDeauthorize) didDeauthorize();
  }
  // The right asked for again without interaction: a revoked one locks.
  void updateStatus() override {
    ++statusAsks;
    if (revoked) deauthorize();
  }
  bool unlocked = false;
  bool revoked = false;
  int statusAsks = 0;
  int answer = 0;
  int asked = 0;
};

// Turns the window's loop until `done`; the bound is generous because a loaded machine may take
// seconds to start a poster process or deliver a bus message.
inline void waitForPane(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i) {
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class SettingsPaneFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ensureOffscreenApplication(); }

  void SetUp() override {
    status_ = (dir_.path() / ".ha_running_status").string();
    PaneSettingsStore::Options o;
    o.machine = [] { return MachineIdentity{"0A1B2C3D4E5F", "4C4C4544003A"}; };
    o.seedWords = [] { return std::optional(CredentialSeedWords::builtIn()); };
    o.computerName = [] { return std::optional<std::string>("desk"); };
    // The window's reads and writes run off Qt's thread: their alerts come back to it.
    o.alert = [this](const std::string& title, const std::string& message) {
      postToQtThread([this, title, message] {
        if (pane_) pane_->showAlertWithTitle(title, message);
      });
    };
    o.publicTunablesPath = (dir_.path() / "ha_public.plist").string();
    o.monitorPreferencesFolder = (dir_.path() / "home-prefs").string();
    tool_.runJobsOn = &runOnQtThreadAndWait;
    store_ = std::make_unique<PaneSettingsStore>(tool_, o);
    store_->setPreferenceAgentName("HalvoAgent@desk");
    store_->setPreferenceUserName("anna");
    store_->setPreferencePassword("secret", "anna");
    store_->setPreferencePortType(1);
    store_->setPreferencePort(49160);
    tool_.requests.clear();
  }
  void TearDown() override {
    pane_.reset();
    EXPECT_FALSE(tool_.overlapped) << "the test used the store while the window's reads or writes were on their way";
  }

  // `adjust` changes the environment before the window is made.
  void open(const std::function<void(SettingsPaneEnvironment&)>& adjust = nullptr) {
    SettingsPaneEnvironment env;
    env.store = store_.get();
    env.lock = &lock_;
    env.bundle = &bundle_;
    env.isDaemonRunning = [this] { return running_; };
    env.portInUse = [](int32_t) { return false; };
    env.statusFilePath = status_;
    env.monitorProgramPath = "/usr/lib/halvoagent/HalvoAgent Monitor";
    env.autostartFolder = (dir_.path() / "autostart").string();
    env.postPreferencesChanged = [this] { ++preferencesChanged_; };
    env.openURL = [this](const std::string& url) {
      opened_.push_back(url);
      return true;
    };
    env.beep = [this] { ++beeps_; };
    if (adjust) adjust(env);
    pane_ = std::make_unique<ComVelltechnologiesPreferenceHalvosync>(env);
    pane_->show();
    settle();
  }
  // The window's reads and writes of the settings, off Qt's thread, have all come back.
  void settle() { waitForPane([&] { return !pane_->settingsBusy(); }); }
  // Unlocked, with the settings read and shown.
  void unlock() {
    lock_.authorize();
    settle();
  }
  // A close asked for, and what it does (the fields stored, the lock closed) done.
  void closeWindow() {
    pane_->close();
    settle();
  }
  template <typename T>
  T* find(const char* name) {
    return pane_->findChild<T*>(name);
  }
  void selectTab(int index) { find<QTabWidget>("_panelTabView")->setCurrentIndex(index); }
  void answerSheet(const char* buttonText) {
    waitForPane([&] { return pane_->openSheet() != nullptr; });
    QMessageBox* sheet = pane_->openSheet();
    ASSERT_NE(sheet, nullptr);
    for (QAbstractButton* b : sheet->buttons())
      if (b->text() == buttonText) b->click();
    waitForPane([&] { return !pane_->alertInProgress(); });
  }
  size_t requestsFor(const std::string& key, int task) {
    size_t n = 0;
    for (const Value& r : tool_.requests)
      if (r.find(kHelperTaskKey)->intValue() == task && r.find(kHelperPrefKeyKey)->stringValue() == key) ++n;
    return n;
  }
  void writeStatus(const Value& status) { ASSERT_TRUE(writeStatusPropertyList(status_, status, 0644).written); }

  test::TempDir dir_;
  FakeTool tool_{dir_.path().string()};
  FakeLock lock_;
  Bundle bundle_{std::string(HA_SOURCE_DIR) + "/resources/settings"};
  std::unique_ptr<PaneSettingsStore> store_;
  std::unique_ptr<ComVelltechnologiesPreferenceHalvosync> pane_;
  std::string status_;
  bool running_ = false;
  int preferencesChanged_ = 0;
  int beeps_ = 0;
  std::vector<std::string> opened_;
};

}  // namespace ha::test
