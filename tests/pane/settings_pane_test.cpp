// labels: unit
// The settings window offscreen, its widgets found by their outlet names: the lock and the
// tabs, the controls while the agent runs, typing while locked, the summary following the
// status file, and what closing the window writes. The helper tool is a stand-in serving a
// preference domain in a temporary folder; the lock and the process list are stand-ins.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <atomic>
#include <vector>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "agent/settings/preference_keys.h"
#include "base/plist.h"
#include "helper/helper_errors.h"
#include "pane/fake_tool.h"
#include "pane/settings_pane_fixture.h"
#include "pane/offscreen_application.h"
#include "pane/ui/kx_slider_control.h"
#include "pane/ui/settings_pane.h"
#include "platform/bundle.h"
#include "platform/preference_domain.h"
#include "platform/status_file_io.h"
#include "support/temp_dir.h"

namespace ha {
namespace {

using test::FakeTool;
using test::waitForPane;

// Screenshots of the states the tests reach are kept for a person to look at.
void keepScreenshot(QWidget* widget, const std::string& name) {
  const std::string shots = std::string(HA_BINARY_DIR) + "/tests/settings-screenshots";
  std::filesystem::create_directories(shots);
  QApplication::processEvents();
  widget->grab().save(QString::fromStdString(shots + "/" + name + ".png"));
}

class SettingsPaneTest : public test::SettingsPaneFixture {
 protected:
  // A window opened afresh, unlocked and active, with the keyboard in the password field.
  QLineEdit* reopenTypingThePassword() {
    lock_.deauthorize();
    pane_.reset();
    open();
    unlock();
    pane_->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(pane_.get()));
    auto* field = find<QLineEdit>("_passwordField");
    field->setFocus(Qt::MouseFocusReason);
    return field;
  }
};

// Locked, the Settings and Advanced tabs open read-only (a locked tab once opened a modal
// unlock sheet instead): with the settings this user can read without the helper tool, which
// is never run while locked. Where only root may read the settings file, the fields wait for
// the unlock, but what the agent's status file tells while it runs, and the padlock says so.
TEST_F(SettingsPaneTest, ALockedTabShowsItsSettingsReadOnlyAndThePadlockHowToChangeThem) {
  struct Case {
    const char* name;
    bool readable, running;
    const char* agentName;
    const char* userName;
    const char* lockKey;
    const char* screenshot;
  } cases[] = {
      {"a settings file this user may read", true, false, "HalvoAgent@desk", "anna", "LOCK_TO_MAKE_CHANGES",
       "locked-settings-readable"},
      {"a settings file only root may read", false, false, "", "", "LOCK_TO_SEE_AND_MAKE_CHANGES",
       "locked-settings-root-only"},
      {"only root may read it, the agent running", false, true, "HalvoAgent@desk", "", "LOCK_TO_SEE_AND_MAKE_CHANGES",
       "locked-settings-root-only-running"},
  };
  const QString shownWhenUnlocked = QString::fromStdString(bundle_.localizedString("SHOWN_WHEN_UNLOCKED"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pane_.reset();
    running_ = c.running;
    writeStatus(c.running ? Value::dictionary({{"runstat", Value::boolean(true)},
                                               {"svcname", Value("HalvoAgent@desk")},
                                               {"port", Value(int32_t(49160))}})
                          : Value::dictionary({{"runstat", Value::boolean(false)}}));
    lock_.unlocked = true;  // a lock still open from before is closed on opening
    open([&](SettingsPaneEnvironment& env) {
      env.readSettingsWithoutUnlock = [&]() -> std::optional<Value::Dictionary> {
        if (!c.readable) return std::nullopt;
        return PreferenceDomain(kPrefPaneDomain, dir_.path().string()).copyAll();
      };
    });
    pane_->resize(640, 520);
    EXPECT_FALSE(lock_.unlocked);
    EXPECT_EQ(pane_->currentTab(), "About");
    selectTab(0);
    QApplication::processEvents();
    EXPECT_EQ(pane_->currentTab(), "Settings");
    EXPECT_EQ(pane_->openSheet(), nullptr) << "no sheet asks to unlock";
    EXPECT_EQ(lock_.asked, 0);
    EXPECT_TRUE(tool_.requests.empty()) << "the tool is never run while locked";
    auto* name = find<QLineEdit>("_agentNameField");
    auto* user = find<QLineEdit>("_userNameField");
    EXPECT_EQ(name->text().toStdString(), c.agentName);
    EXPECT_EQ(user->text().toStdString(), c.userName);
    EXPECT_EQ(user->placeholderText(), c.readable ? QString() : shownWhenUnlocked);
    EXPECT_EQ(find<QLineEdit>("_portField")->text(), c.readable || c.running ? "49160" : "");
    EXPECT_FALSE(name->isEnabled());
    EXPECT_FALSE(pane_->slider()->isEnabled());
    EXPECT_EQ(pane_->slider()->state(), c.running ? 1 : 0);
    EXPECT_EQ(find<QPushButton>("authorizationView")->text().toStdString(), bundle_.localizedString(c.lockKey));
    EXPECT_EQ(find<QLabel>("_agentStatusButtonInstructionField_General")->text().toStdString(),
              bundle_.localizedString("UNLOCK_PREFERENCES_MSG"));
    keepScreenshot(pane_.get(), std::string(c.screenshot) + "-settings");
    selectTab(1);
    EXPECT_EQ(pane_->currentTab(), "Advanced");
    EXPECT_TRUE(find<QComboBox>("_advancedSettingsGroupPopUp")->isEnabled()) << "looking at a group changes nothing";
    EXPECT_FALSE(find<QComboBox>("_encryptionStrengthPopUp")->isEnabled());
    EXPECT_FALSE(find<QCheckBox>("_requireSecureConnectionsCheckbox")->isEnabled());
    // What is not known is shown as none, not as a default that may be wrong.
    EXPECT_EQ(find<QComboBox>("_encryptionStrengthPopUp")->currentIndex() < 0, !c.readable);
    EXPECT_EQ(find<QCheckBox>("_backwardsCompatibleCheckbox")->checkState(),
              c.readable ? Qt::Checked : Qt::PartiallyChecked);
    keepScreenshot(pane_.get(), std::string(c.screenshot) + "-advanced");
    EXPECT_TRUE(tool_.requests.empty());

    // The padlock unlocks where the user is; locking again leaves the tab read-only.
    selectTab(0);
    find<QPushButton>("authorizationView")->click();
    settle();
    EXPECT_EQ(lock_.asked, 1);
    EXPECT_EQ(pane_->currentTab(), "Settings");
    EXPECT_EQ(name->text(), "HalvoAgent@desk");
    EXPECT_EQ(user->text(), "anna");
    EXPECT_EQ(user->placeholderText(), QString());
    EXPECT_EQ(find<QCheckBox>("_backwardsCompatibleCheckbox")->checkState(), Qt::Checked);
    EXPECT_FALSE(find<QCheckBox>("_backwardsCompatibleCheckbox")->isTristate());
    EXPECT_EQ(find<QPushButton>("authorizationView")->text().toStdString(),
              bundle_.localizedString("LOCK_TO_PREVENT_CHANGES"));
    EXPECT_EQ(name->isEnabled(), !c.running);
    EXPECT_TRUE(pane_->slider()->isEnabled()) << "configured: a start (or a stop) is allowed";
    lock_.deauthorize();
    EXPECT_EQ(pane_->currentTab(), "Settings");
    EXPECT_FALSE(name->isEnabled());
    EXPECT_FALSE(pane_->slider()->isEnabled());
    lock_.asked = 0;
    tool_.requests.clear();
  }
}

// An unlock that fails, whatever the reason, says so and what to do, from the padlock and
// from the unlock sheet alike (it once failed with nothing on screen, only a log line).
TEST_F(SettingsPaneTest, AFailedUnlockShowsWhatFailedAndWhatToDo) {
  struct Case {
    const char* name;
    int answer;
    const char* message;
  } cases[] = {
      {"polkit cannot be reached", kHelperAuthorizationUnreachable, "UNLOCK_FAILED_NO_POLKIT_MSG"},
      {"refused", kHelperAuthorizationDenied, "UNLOCK_FAILED_REFUSED_MSG"},
      {"dismissed", kHelperAuthorizationCanceled, "UNLOCK_FAILED_DISMISSED_MSG"},
  };
  const std::string shots = std::string(HA_BINARY_DIR) + "/tests/settings-screenshots";
  std::filesystem::create_directories(shots);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pane_.reset();
    lock_.answer = c.answer;
    open();
    find<QPushButton>("authorizationView")->click();
    waitForPane([&] { return pane_->openSheet() != nullptr; });
    ASSERT_NE(pane_->openSheet(), nullptr);
    EXPECT_EQ(pane_->openSheet()->text().toStdString(), bundle_.localizedString("UNLOCK_FAILED_TITLE"));
    EXPECT_EQ(pane_->openSheet()->informativeText().toStdString(), bundle_.localizedString(c.message));
    if (c.answer == kHelperAuthorizationUnreachable)
      pane_->openSheet()->grab().save(QString::fromStdString(shots + "/unlock-failed-no-polkit.png"));
    answerSheet("OK");
    EXPECT_FALSE(lock_.unlocked);
  }
}

// A change that could not be saved, whatever kept it from the settings file, says so and
// what to do (it once beeped, or failed with nothing on screen).
TEST_F(SettingsPaneTest, AFailedSaveShowsWhatFailedAndWhatToDo) {
  struct Case {
    const char* name;
    FakeTool::Mode mode;
    const char* message;
  } cases[] = {
      {"the right refused or run out", FakeTool::Mode::Deny, "SAVE_FAILED_REFUSED_MSG"},
      {"the tool reports an error (the file not writable)", FakeTool::Mode::Marker, "SAVE_FAILED_TOOL_ERROR_MSG"},
      {"the tool gives no answer", FakeTool::Mode::NoReply, "SAVE_FAILED_TOOL_ERROR_MSG"},
      {"no tool can run", FakeTool::Mode::NoTool, "SAVE_FAILED_NO_TOOL_MSG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pane_.reset();
    tool_.mode = FakeTool::Mode::Serve;
    open();
    pane_->resize(640, 520);
    unlock();
    selectTab(1);
    tool_.mode = c.mode;
    find<QCheckBox>("_requireSecureConnectionsCheckbox")->click();
    waitForPane([&] { return pane_->openSheet() != nullptr; });
    ASSERT_NE(pane_->openSheet(), nullptr);
    EXPECT_EQ(pane_->openSheet()->text().toStdString(), bundle_.localizedString("SAVE_FAILED_TITLE"));
    EXPECT_EQ(pane_->openSheet()->informativeText().toStdString(), bundle_.localizedString(c.message));
    if (c.mode == FakeTool::Mode::Marker) keepScreenshot(pane_->openSheet(), "save-failed-tool-error");
    answerSheet("OK");
    tool_.mode = FakeTool::Mode::Serve;
    EXPECT_FALSE(store_->preferenceRequireSecureConnections()) << "nothing was saved";
  }
}

// The password field does not tell the stored password's length (it once showed one dot a
// character): a stand-in of one length for every password, which the start check and the
// close take for the stored password, and which typing replaces whole.
TEST_F(SettingsPaneTest, ThePasswordFieldShowsTheSameStandInForEveryStoredPassword) {
  std::vector<QString> shown;
  for (const char* stored : {"secret", "a much longer stored passphrase"}) {
    SCOPED_TRACE(stored);
    lock_.deauthorize();
    pane_.reset();
    store_->setPreferencePassword(stored, "anna");
    open();
    unlock();
    auto* field = find<QLineEdit>("_passwordField");
    shown.push_back(field->text());
    EXPECT_FALSE(field->text().contains(QString::fromUtf8(stored)));
    EXPECT_TRUE(pane_->slider()->isEnabled()) << "the start check sees the stored password";
    closeWindow();
    EXPECT_EQ(store_->preferencePasswordForUserName("anna"), stored) << "closing keeps it";
  }
  EXPECT_EQ(shown[0], shown[1]);

  QLineEdit* field = reopenTypingThePassword();
  field->end(false);
  QTest::keyClicks(field, "new one!");  // typed after the stand-in: the stand-in goes
  EXPECT_EQ(field->text(), "new one!");
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_EQ(store_->preferencePasswordForUserName("anna"), "new one!");
}

TEST_F(SettingsPaneTest, WhileTheAgentRunsOnlyTheSwitchAndTheGroupPopUpRespond) {
  running_ = true;
  open();
  unlock();
  selectTab(1);
  EXPECT_EQ(pane_->currentTab(), "Advanced");
  std::vector<std::string> responding;
  for (QWidget* w : pane_->findChildren<QWidget*>()) {
    const bool control = qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractButton*>(w) ||
                         qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w);
    if (control && w->objectName().startsWith('_') && w->isEnabled()) responding.push_back(w->objectName().toStdString());
  }
  std::sort(responding.begin(), responding.end());
  EXPECT_EQ(responding, (std::vector<std::string>{"_advancedSettingsGroupPopUp", "_checkForUpdatesNowButton"}));
  EXPECT_TRUE(pane_->slider()->isEnabled());
  EXPECT_EQ(pane_->slider()->state(), 1);
}

TEST_F(SettingsPaneTest, TheLockAsksAgainOnItsTimerAndARevokedRightLocksTheWindow) {
  open([](SettingsPaneEnvironment& env) { env.lockStatusMilliseconds = 50; });
  unlock();
  selectTab(0);
  ASSERT_EQ(pane_->currentTab(), "Settings");
  waitForPane([&] { return lock_.statusAsks >= 3; });
  EXPECT_GE(lock_.statusAsks, 3);
  EXPECT_TRUE(lock_.unlocked);
  EXPECT_EQ(pane_->currentTab(), "Settings");
  lock_.revoked = true;
  waitForPane([&] { return !lock_.unlocked; });
  EXPECT_FALSE(lock_.unlocked);
  EXPECT_EQ(pane_->currentTab(), "Settings") << "read-only now";
  EXPECT_FALSE(pane_->slider()->isEnabled());
}

TEST_F(SettingsPaneTest, TypingWhileLockedWritesNothing) {
  open();
  find<QLineEdit>("_passwordField")->setText("typed");
  pane_->fields().controlTextDidChange(find<QLineEdit>("_passwordField"));
  find<QLineEdit>("_agentNameField")->setText("typed");
  pane_->fields().controlTextDidChange(find<QLineEdit>("_agentNameField"));
  EXPECT_TRUE(tool_.requests.empty());
  unlock();
  tool_.requests.clear();
  find<QLineEdit>("_agentNameField")->setText("HalvoAgent@attic");
  pane_->fields().controlTextDidChange(find<QLineEdit>("_agentNameField"));
  EXPECT_EQ(requestsFor(prefkey::kAgentName, 6), 0u) << "stored when the edit ends";
  emit find<QLineEdit>("_agentNameField")->editingFinished();
  settle();
  EXPECT_EQ(requestsFor(prefkey::kAgentName, 6), 1u);
  EXPECT_EQ(store_->preferenceAgentName(), "HalvoAgent@attic");
}

TEST_F(SettingsPaneTest, TypingInTheAccountRunsTheToolOnlyWhenTheEditEnds) {
  struct Case {
    const char* name;
    std::function<void(QLineEdit*)> endEdit;
    size_t accountWrites;  // after the edit's end
  };
  const Case cases[] = {
      {"Return", [](QLineEdit* f) { QTest::keyClick(f, Qt::Key_Return); }, 1},
      {"focus leaves", [this](QLineEdit*) { find<QLineEdit>("_agentNameField")->setFocus(Qt::TabFocusReason); }, 1},
      // Closing stores every edited or read field once: the user name and the password.
      {"window closes", [this](QLineEdit*) { closeWindow(); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QLineEdit* field = reopenTypingThePassword();
    field->selectAll();
    tool_.requests.clear();
    QTest::keyClicks(field, "tenletters");  // ten keystrokes
    EXPECT_EQ(field->text(), "tenletters");
    EXPECT_TRUE(tool_.requests.empty()) << "no tool run while typing";
    c.endEdit(field);
    settle();
    EXPECT_EQ(requestsFor(prefkey::kStatistics, 6), c.accountWrites);
    EXPECT_EQ(store_->preferencePasswordForUserName("anna"), "tenletters");
  }
}

// The firewall alert comes only for a port the agent can listen on: a port that is not valid
// or that another program holds is told of beside the field alone (the alert once came for
// every port typed, a taken one too, and "Port 0" beside "Enter a port from 1 to 65535").
TEST_F(SettingsPaneTest, AChangedPortIsCheckedWhenItsEditEndsAndItsAlertShownOnlyWhenItApplies) {
  constexpr int kTaken = 49171;
  struct Case {
    const char* typed;
    const char* alertMessage;  // none: no alert
    const char* fieldError;    // none: no error beside the field
  };
  const Case cases[] = {
      {"49170", "CHECK_FIREWALL_SETTINGS_MSG", nullptr},
      {"0", nullptr, "ERROR_PORT_NOT_VALID"},
      {"49171", nullptr, "ERROR_PORT_IN_USE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    lock_.deauthorize();
    pane_.reset();
    store_->setPreferencePort(49160);
    open([](SettingsPaneEnvironment& env) { env.portInUse = [](int32_t port) { return port == kTaken; }; });
    unlock();
    auto* field = find<QLineEdit>("_portField");
    field->setFocus(Qt::MouseFocusReason);
    field->selectAll();
    tool_.requests.clear();
    QTest::keyClicks(field, c.typed);
    EXPECT_EQ(requestsFor(prefkey::kPort, 6), 0u) << "nothing stored while typing";
    EXPECT_EQ(pane_->openSheet(), nullptr);
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    EXPECT_EQ(requestsFor(prefkey::kPort, 6), 1u);
    EXPECT_EQ(store_->preferencePort(), uint16_t(std::stoi(c.typed)));
    auto* error = find<QLabel>("_portErrorAlertField");
    EXPECT_EQ(!error->isHidden(), c.fieldError != nullptr);
    if (c.fieldError) {
      EXPECT_EQ(error->text().toStdString(), bundle_.localizedString(c.fieldError));
    }
    if (!c.alertMessage) {
      QApplication::processEvents();
      EXPECT_EQ(pane_->openSheet(), nullptr) << "no alert";
      continue;
    }
    waitForPane([&] { return pane_->openSheet() != nullptr; });
    ASSERT_NE(pane_->openSheet(), nullptr);
    EXPECT_EQ(pane_->openSheet()->informativeText().toStdString(), bundle_.localizedString(c.alertMessage));
    const std::string shots = std::string(HA_BINARY_DIR) + "/tests/settings-screenshots";
    std::filesystem::create_directories(shots);
    pane_->openSheet()->grab().save(QString::fromStdString(shots + "/port-changed-firewall-alert.png"));
    answerSheet("OK");
  }
}

// A fixed port not given yet is an empty field asking for one, not a "0" flagged as wrong.
TEST_F(SettingsPaneTest, AFixedPortNotGivenYetIsAnEmptyFieldWithoutAnError) {
  store_->setPreferencePort(0);
  open();
  unlock();
  EXPECT_EQ(find<QLineEdit>("_portField")->text(), "");
  EXPECT_TRUE(find<QLabel>("_portErrorAlertField")->isHidden());
  EXPECT_FALSE(pane_->slider()->isEnabled()) << "no port, no start";
}

TEST_F(SettingsPaneTest, ClosingAfterAFailedAccountReadWritesNeitherNameNorPassword) {
  open();
  tool_.failingReads = {prefkey::kStatistics};
  unlock();
  EXPECT_EQ(find<QLineEdit>("_passwordField")->text(), "");
  tool_.requests.clear();
  closeWindow();
  EXPECT_EQ(requestsFor(prefkey::kStatistics, 6), 0u);
  EXPECT_EQ(requestsFor(prefkey::kAgentName, 6), 1u);
  EXPECT_EQ(requestsFor(prefkey::kPort, 6), 1u);
  EXPECT_EQ(preferencesChanged_, 1);
  EXPECT_FALSE(lock_.unlocked);
  tool_.failingReads.clear();
  EXPECT_EQ(store_->preferencePasswordForUserName("anna"), "secret");
}

TEST_F(SettingsPaneTest, ClosingWaitsForAnOpenSheet) {
  open();
  pane_->showAlertWithTitle("UNLOCK_FAILED_TITLE", "UNLOCK_FAILED_REFUSED_MSG");
  waitForPane([&] { return pane_->openSheet() != nullptr; });
  closeWindow();
  EXPECT_TRUE(pane_->isVisible());
  EXPECT_EQ(preferencesChanged_, 0);
  answerSheet("OK");
  waitForPane([&] { return !pane_->isVisible(); });
  EXPECT_FALSE(pane_->isVisible());
  EXPECT_EQ(preferencesChanged_, 1);
}

TEST_F(SettingsPaneTest, TheSummaryFollowsTheStatusFile) {
  open();
  EXPECT_EQ(pane_->about().statusText().toStdString(), bundle_.localizedString("NOT_RUNNING"));
  running_ = true;
  Value status = Value::dictionary();
  status.set("runstat", Value::boolean(true));
  status.set("svcname", Value("HalvoAgent@desk"));
  status.set("host", Value("desk.local"));
  status.set("primeaddr", Value("192.168.1.20"));
  status.set("port", Value(int32_t(49160)));
  status.set("sessionct", Value(int32_t(1)));
  writeStatus(status);
  waitForPane([&] { return pane_->about().statusText().contains("Active connections: 1"); });
  EXPECT_TRUE(pane_->about().statusText().contains("Address: 192.168.1.20  Port: 49160")) << pane_->about().statusText().toStdString();
  EXPECT_EQ(pane_->about().sessionCount(), 1);
  status.set("runstat", Value::boolean(false));
  writeStatus(status);
  waitForPane([&] { return pane_->about().statusText().isEmpty(); });
  EXPECT_TRUE(pane_->about().statusText().isEmpty());
}

TEST_F(SettingsPaneTest, APortTheStartCheckRefusesShowsItsErrorAndKeepsTheSwitchOff) {
  open();
  unlock();
  for (auto [text, key] : {std::pair{"0", "ERROR_PORT_NOT_VALID"}, std::pair{"70000", "ERROR_PORT_NOT_VALID"}}) {
    find<QLineEdit>("_portField")->setText(text);
    pane_->fields().controlTextDidChange(find<QLineEdit>("_portField"));
    EXPECT_FALSE(pane_->slider()->isEnabled()) << text;
    EXPECT_EQ(find<QLabel>("_portErrorAlertField")->text().toStdString(), bundle_.localizedString(key)) << text;
    EXPECT_FALSE(find<QLabel>("_portErrorAlertField")->isHidden());
  }
}

TEST_F(SettingsPaneTest, TheLockButtonShowsAPadlockThatOpensWithTheLock) {
  open();
  auto* button = find<QPushButton>("authorizationView");
  ASSERT_FALSE(button->icon().isNull());
  const qint64 closed = button->icon().cacheKey();
  unlock();
  ASSERT_FALSE(button->icon().isNull());
  EXPECT_NE(button->icon().cacheKey(), closed);
}

TEST_F(SettingsPaneTest, ThePortRowsKeepTheirPlaceAndTheWarningSitsBesideItsText) {
  open();
  pane_->resize(800, 520);  // as wide as the window opens on a desktop
  unlock();
  selectTab(0);
  auto* portType = find<QComboBox>("_portTypePopup");
  auto fieldsStartAt = [&] {
    QApplication::processEvents();
    return find<QLineEdit>("_agentNameField")->geometry().left();
  };
  portType->setCurrentIndex(portType->findData(0));
  emit portType->activated(portType->currentIndex());
  const int automatic = fieldsStartAt();
  portType->setCurrentIndex(portType->findData(1));
  emit portType->activated(portType->currentIndex());
  EXPECT_EQ(fieldsStartAt(), automatic) << "the label column does not move when the port field appears";

  find<QLineEdit>("_portField")->setText("0");
  pane_->fields().controlTextDidChange(find<QLineEdit>("_portField"));
  QApplication::processEvents();
  auto* icon = find<QLabel>("_portErrorAlertIcon");
  auto* message = find<QLabel>("_portErrorAlertField");
  ASSERT_TRUE(icon->isVisible() && message->isVisible());
  // The sign is drawn at the start of its label: its text must start right after it.
  const int signEnd = icon->geometry().left() + icon->sizeHint().width();
  EXPECT_LE(message->geometry().left() - signEnd, 12) << "the sign sits beside its text";
  EXPECT_LE(icon->geometry().left(), portType->geometry().left() + 4) << "at the start of the row";
  EXPECT_EQ(find<QLabel>("_agentStatusButtonInstructionField_General")->text().toStdString(),
            bundle_.localizedString("AGENT_PORT_NOT_USABLE_MSG"))
      << "the instruction names the port, not the filled fields";
}

TEST_F(SettingsPaneTest, ALockedTabSaysWhereTheLockIs) {
  open();
  pane_->resize(640, 520);
  selectTab(0);
  const QString said = find<QLabel>("_agentStatusButtonInstructionField_General")->text();
  keepScreenshot(pane_.get(), "locked-tab-names-the-lock");
  // The padlock is the button's icon, at its left; its text follows.
  auto* button = find<QPushButton>("authorizationView");
  const QPoint padlock = button->mapTo(pane_.get(), QPoint(button->iconSize().width() / 2, button->height() / 2));
  EXPECT_LT(padlock.x(), pane_->width() / 4) << "the lock is at the left";
  EXPECT_GT(padlock.y(), pane_->height() * 3 / 4) << "the lock is at the bottom";
  EXPECT_TRUE(said.contains("bottom left")) << said.toStdString();
  EXPECT_FALSE(said.contains("below")) << "a separate window has nothing below it: " << said.toStdString();
}

TEST_F(SettingsPaneTest, TheTimeOutIsShownOnceAndBothTypingAndItsArrowsStoreIt) {
  store_->setPreferenceClientTimeout(180);
  open();
  unlock();
  selectTab(1);
  auto* groups = find<QComboBox>("_advancedSettingsGroupPopUp");
  groups->setCurrentIndex(groups->findData(2));
  emit groups->activated(groups->currentIndex());
  QWidget* misc = find<QWidget>("3");
  ASSERT_NE(misc, nullptr);
  keepScreenshot(pane_.get(), "time-out-shown-once");
  int shown = 0;
  for (QLineEdit* line : misc->findChildren<QLineEdit*>())
    if (line->isVisible() && line->text().startsWith("180")) ++shown;
  EXPECT_EQ(shown, 1) << "the time-out in one place";

  auto* control = find<QAbstractSpinBox>("_clientTimeoutField");
  ASSERT_NE(control, nullptr) << "one control, typed into or stepped";
  tool_.requests.clear();
  control->stepUp();
  settle();
  EXPECT_FLOAT_EQ(store_->preferenceClientTimeout(), 190.f);
  control->setFocus(Qt::MouseFocusReason);
  control->selectAll();
  QTest::keyClicks(control, "45.5");
  settle();
  EXPECT_FLOAT_EQ(store_->preferenceClientTimeout(), 190.f) << "nothing stored while typing";
  QTest::keyClick(control, Qt::Key_Return);
  settle();
  EXPECT_FLOAT_EQ(store_->preferenceClientTimeout(), 45.5f);
  EXPECT_EQ(control->text(), "45.5");
}

TEST_F(SettingsPaneTest, CheckForUpdatesNowHasRoomAroundItsTitle) {
  open();
  pane_->resize(640, 520);
  unlock();
  QApplication::processEvents();
  auto* button = find<QPushButton>("_checkForUpdatesNowButton");
  ASSERT_TRUE(button->isVisible());
  keepScreenshot(pane_.get(), "about-unlocked-check-for-updates");
  const int title = button->fontMetrics().horizontalAdvance(button->text());
  const int room = button->fontMetrics().averageCharWidth();
  EXPECT_GE(button->width() - title, 4 * room) << "at least two characters' room on each side";
  EXPECT_GE(button->height() - button->fontMetrics().height(), room) << "room above and below";
}

// The WAN group after its two tests: the label column keeps its width, no label wraps,
// and the service pop-up keeps its width; the long result texts wrap instead.
TEST_F(SettingsPaneTest, TheWanLabelsStayOnOneLineAndThePopUpKeepsItsWidthAfterTheTests) {
  store_->setPreferenceUseDynamicDNS(true);
  store_->setPreferenceDynamicDNSService(0);  // no updater in this window: "could not be tested"
  store_->setPreferenceDynamicDNSUserName("anna");
  store_->setPreferenceDynamicDNSPassword("secret", "anna");
  store_->setPreferenceDynamicDNSHostName("desk.example.net");
  store_->setPreferenceConfigureRouter(true);
  open();
  pane_->resize(640, 520);
  unlock();
  selectTab(1);
  auto* groups = find<QComboBox>("_advancedSettingsGroupPopUp");
  groups->setCurrentIndex(groups->findData(1));
  emit groups->activated(groups->currentIndex());
  const char* labels[] = {"_routerLabel", "_wanPortLabel", "_serviceDiscoveryLabel", "_dynamicDNSUsernameLabel",
                          "_dynamicDNSPasswordLabel", "_dynamicDNSHostNameLabel"};
  struct Place {
    std::vector<std::string> wrapped;  // labels narrower than their text on one line
    int fieldsStart;
    int popUpWidth;
  };
  auto place = [&] {
    QApplication::processEvents();
    Place p{{}, find<QLineEdit>("_wanPortField")->geometry().left(), find<QComboBox>("_dynamicDNSPopUp")->width()};
    for (const char* name : labels) {
      auto* label = find<QLabel>(name);
      if (label->width() < label->fontMetrics().horizontalAdvance(label->text())) p.wrapped.push_back(name);
    }
    return p;
  };
  const Place before = place();
  EXPECT_EQ(before.wrapped, std::vector<std::string>{});
  pane_->wanTests().dynamicDNS().start();
  settle();
  auto* status = find<QLabel>("_dynamicDNSStatusField");
  ASSERT_EQ(status->text().toStdString(), bundle_.localizedString("ERROR_DDNS_CONFIGURATION_IS_UNDETERMINED"));
  auto* router = find<QLabel>("_configureRouterStatusField");
  router->setText(QString::fromStdString(bundle_.localizedString("ERROR_ROUTER_BAD_EXTERNAL_PORT_SPECIFIED")));
  router->show();
  const Place after = place();
  keepScreenshot(pane_.get(), "wan-group-after-the-tests");
  EXPECT_EQ(after.wrapped, std::vector<std::string>{}) << "no label wraps";
  EXPECT_EQ(after.fieldsStart, before.fieldsStart) << "the label column keeps its width";
  EXPECT_EQ(after.popUpWidth, before.popUpWidth) << "the service pop-up keeps its width";
  EXPECT_TRUE(status->isVisible());
  EXPECT_LE(status->geometry().right(), find<QWidget>("2")->width()) << "the result stays inside the group";
}

// Unlocking fills every control from one read of the tool (it is setuid: each run costs a
// process and an authorization check); a tool without that read answers one key at a time,
// and the controls show the same.
// The settings' reads and writes are tool runs that may take long (a slow disk, a polkit
// question): they run off Qt's thread, and the window goes on meanwhile.
TEST_F(SettingsPaneTest, TheWindowGoesOnWhileTheToolReadsAndWritesTheSettings) {
  open();
  std::atomic<bool> toolRuns = false;
  std::atomic<int> served = 0;
  tool_.onSettingsRequest = [&](int) {
    toolRuns = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    toolRuns = false;
    ++served;
  };
  int ticksWhileToolRuns = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (toolRuns) ++ticksWhileToolRuns;
  });
  tick.start(20);

  lock_.authorize();  // the refresh reads every setting, in one run
  // Until the settings are shown nothing is typed that the read would overwrite.
  EXPECT_FALSE(find<QLineEdit>("_agentNameField")->isEnabled()) << "editable before the settings are shown";
  waitForPane([&] { return find<QLineEdit>("_agentNameField")->text() == "HalvoAgent@desk"; });
  EXPECT_EQ(find<QLineEdit>("_agentNameField")->text(), "HalvoAgent@desk");
  EXPECT_TRUE(find<QLineEdit>("_agentNameField")->isEnabled());
  EXPECT_GE(ticksWhileToolRuns, 3) << "the window stood still while the tool read the settings";

  ticksWhileToolRuns = 0;
  const int before = served;
  selectTab(1);
  find<QCheckBox>("_requireSecureConnectionsCheckbox")->click();
  waitForPane([&] { return served > before && !toolRuns; });
  EXPECT_GE(ticksWhileToolRuns, 3) << "the window stood still while the tool wrote a setting";
  tool_.onSettingsRequest = nullptr;
  closeWindow();
  EXPECT_TRUE(store_->preferenceRequireSecureConnections());
}

TEST_F(SettingsPaneTest, UnlockingReadsTheSettingsInOneToolRun) {
  struct Case {
    const char* name;
    bool readsEveryValue;
    bool oneRun;
  } cases[] = {{"one read of every value", true, true}, {"a tool without it", false, false}};
  store_->setPreferenceClientTimeout(240);
  store_->setPreferenceDynamicDNSHostName("desk.example.net");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lock_.deauthorize();
    pane_.reset();
    tool_.readsEveryValue = c.readsEveryValue;
    open();
    tool_.requests.clear();
    unlock();
    if (c.oneRun)
      EXPECT_EQ(tool_.requests.size(), 1u) << "nothing else in the refresh runs the tool";
    else
      EXPECT_GT(tool_.reads(), 10u);
    EXPECT_EQ(tool_.writes(), 0u);
    EXPECT_EQ(find<QLineEdit>("_agentNameField")->text(), "HalvoAgent@desk");
    EXPECT_EQ(find<QLineEdit>("_userNameField")->text(), "anna");
    EXPECT_NE(find<QLineEdit>("_passwordField")->text(), "secret") << "a stand-in, not the password";
    EXPECT_EQ(find<QLineEdit>("_portField")->text(), "49160");
    EXPECT_EQ(find<QLineEdit>("_dynamicDNSHostNameField")->text(), "desk.example.net");
    EXPECT_EQ(find<QAbstractSpinBox>("_clientTimeoutField")->text(), "240");
    EXPECT_TRUE(pane_->slider()->isEnabled()) << "the start check saw the filled fields";
    // A later read is one key again: the snapshot lives for one refresh.
    tool_.requests.clear();
    EXPECT_EQ(store_->preferencePort(), 49160);
    EXPECT_EQ(tool_.reads(), 1u);
  }
}

TEST_F(SettingsPaneTest, HelpOpensThePageOfTheButtonOrTheAdvancedGroup) {
  open();
  EXPECT_EQ(registerHelpBook(bundle_), 0);
  unlock();
  auto* groups = find<QComboBox>("_advancedSettingsGroupPopUp");
  groups->setCurrentIndex(groups->findData(1));
  for (int tag : {1, 2, 4, 7}) pane_->doHelp(tag);
  const std::string book = "file://" + bundle_.resourcesFolder() + "/help/";
  EXPECT_EQ(opened_, (std::vector<std::string>{book + "pages/working/general.html", book + "pages/working/wan-access.html",
                                                book + "pages/working/status.html", book + "index.html"}));
}

TEST_F(SettingsPaneTest, WithoutItsHelpFolderTheBookCannotBeRegistered) {
  Bundle bare(dir_.path().string());
  SettingsPaneEnvironment env;
  env.store = store_.get();
  env.lock = &lock_;
  env.bundle = &bare;
  env.isDaemonRunning = [] { return false; };
  env.statusFilePath = status_;
  env.openURL = [this](const std::string& url) {
    opened_.push_back(url);
    return true;
  };
  ComVelltechnologiesPreferenceHalvosync pane(env);
  EXPECT_EQ(registerHelpBook(bare), -43);
  pane.doHelp(1);
  EXPECT_TRUE(opened_.empty());
}

}  // namespace
}  // namespace ha
