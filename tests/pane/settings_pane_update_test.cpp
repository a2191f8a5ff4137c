// labels: integration
// The About tab's update button in the window offscreen, with the real checker against the
// scripted local update server: what the check asks, and the date it leaves shown and stored.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "pane/qt/qt_run_loop_bridge.h"
#include "pane/settings_pane_fixture.h"
#include "pane/update/update_server_fixture.h"
#include "pane/update/version_checker.h"

namespace ha {
namespace {

class UpdateButtonTest : public test::SettingsPaneFixture, public test::UpdateServer {
 protected:
  static constexpr double kNow = 800000000;  // 2026-05-08, seconds since 2001

  static void SetUpTestSuite() {
    SettingsPaneFixture::SetUpTestSuite();
    startServer();
  }
  static void TearDownTestSuite() { stopServer(); }
  void SetUp() override {
    ASSERT_TRUE(server_->ready());
    SettingsPaneFixture::SetUp();
    checker_ = std::make_unique<VLNVersionChecker>(settings(), bridge_.loop());
    checker_->setProductCode("HalvoAgent");
    checker_->setProductVersion("1.9.7");
    open([this](SettingsPaneEnvironment& env) {
      env.updateChecker = checker_.get();
      env.updateLoop = &bridge_.loop();
      env.now = [] { return kNow; };
    });
    unlock();
  }
  void TearDown() override {
    pane_.reset();
    checker_.reset();
    SettingsPaneFixture::TearDown();
  }
  std::optional<double> storedDate() {
    PreferenceRead r = store_->readPreference(prefkey::kUpdateLastCheckedDate);
    if (r.outcome != PreferenceRead::Outcome::Value || !r.value.isDate()) return std::nullopt;
    return r.value.dateValue();
  }

  QtRunLoopBridge bridge_;
  std::unique_ptr<VLNVersionChecker> checker_;
};

TEST_F(UpdateButtonTest, AnsweredCheckAsksAsTheWindowAndStoresTheDate) {
  // Codes another user of the shared checker left behind are not sent by the window.
  checker_->setAuxCode("7");
  checker_->setInstanceID("monitor-1");
  script({{kScriptPath, updateReply({{"UPDATE", "NO"}})}});
  auto* field = find<QLabel>("_updateLastCheckedDateField");
  const QString before = field->text();
  find<QPushButton>("_checkForUpdatesNowButton")->click();
  settle();  // the stored choices are read first, off Qt's thread
  const Value::Dictionary query = lastQuery();
  ASSERT_FALSE(query.empty());
  EXPECT_EQ(query.at("aux").stringValue(), "0");
  EXPECT_EQ(query.at("inst").stringValue(), "0");
  EXPECT_EQ(query.at("prod").stringValue(), "HalvoAgent");
  EXPECT_EQ(storedDate(), kNow);
  EXPECT_NE(field->text(), before);
  EXPECT_TRUE(field->text().contains("2026")) << field->text().toStdString();
}

TEST_F(UpdateButtonTest, AnUnansweredCheckStoresNothing) {
  script({});  // the script answers 404
  auto* field = find<QLabel>("_updateLastCheckedDateField");
  const QString before = field->text();
  find<QPushButton>("_checkForUpdatesNowButton")->click();
  settle();
  EXPECT_FALSE(lastQuery().empty()) << "no check was made";
  EXPECT_EQ(storedDate(), std::nullopt);
  EXPECT_EQ(field->text(), before);
}

}  // namespace
}  // namespace ha
