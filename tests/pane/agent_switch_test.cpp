// labels: unit
// The window's switch starts and stops the agent through the stand-in tool and follows the
// process list (a stand-in whose answer the test moves): the start check, the write order,
// the sessions sheet, the stop's waiting, clicks made while the window waited, and the
// agent's and the monitor's notifications over a private bus, posted by other users.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "helper/agent_job_request.h"
#include "helper/helper_request.h"
#include "monitor/agent_switch.h"
#include "pane/qt/qt_run_loop_bridge.h"
#include "pane/settings_pane_fixture.h"
#include "pane/ui/kx_slider_control.h"
#include "support/private_dbus.h"
#include "support/test_paths.h"

namespace ha {
namespace {

using Clock = std::chrono::steady_clock;
using test::waitForPane;

class AgentSwitchTest : public test::SettingsPaneFixture {
 protected:
  void SetUp() override {
    SettingsPaneFixture::SetUp();
    store_->setPreferenceAgentStatus(false);
    tool_.requests.clear();
  }
  void openUnlocked(const std::function<void(SettingsPaneEnvironment&)>& adjust = nullptr) {
    open([&](SettingsPaneEnvironment& env) {
      env.portInUse = [](int32_t port) { return port == kBusyPort; };
      env.isDaemonRunning = [this] { return running_ && (!goneAt_ || Clock::now() < *goneAt_); };
      if (adjust) adjust(env);
    });
    unlock();
  }
  // Moves the switch and waits until the start or stop it asked for has ended.
  void flip(bool on) {
    pane_->slider()->setState(on ? 1 : 0);
    pane_->agentSwitch().onOffChanged();
    settle();
  }
  // The switch is idle, and what it stored has been written.
  void settle() { waitForPane([&] { return !pane_->agentSwitch().busy() && !pane_->settingsBusy(); }); }
  std::optional<bool> storedStatus() {
    if (pane_) settle();  // what the window stored, off Qt's thread, has been written
    PreferenceRead r = store_->readPreference(prefkey::kAgentStatus);
    if (r.outcome != PreferenceRead::Outcome::Value) return std::nullopt;
    return r.value.boolValue();
  }
  // The position of the first request after `from` that writes `key` (or runs task `task`).
  size_t indexOf(const std::string& key, int task = 6, size_t from = 0) {
    for (size_t i = from; i < tool_.requests.size(); ++i) {
      const Value& r = tool_.requests[i];
      if (r.find(kHelperTaskKey)->intValue() != task) continue;
      if (task != 6 || r.find(kHelperPrefKeyKey)->stringValue() == key) return i;
    }
    return SIZE_MAX;
  }
  void writeSessions(int32_t count) {
    Value status = Value::dictionary();
    status.set("runstat", Value::boolean(true));
    status.set("port", Value(int32_t(49160)));
    status.set("sessionct", Value(count));
    writeStatus(status);
    waitForPane([&] { return pane_->about().sessionCount() == count; });
    ASSERT_EQ(pane_->about().sessionCount(), count);
  }

  static constexpr int32_t kBusyPort = 49161;
  std::optional<Clock::time_point> goneAt_;
};

TEST_F(AgentSwitchTest, ARefusedStartLeavesTheSwitchOffAndStoresNo) {
  struct Case {
    const char* name;
    int portType;
    const char* port;
    const char* password;
    bool dynamicDNS;
    const char* portError;  // nullptr: none shown
  } cases[] = {
      {"fixed port 0", 1, "0", "secret", false, "ERROR_PORT_NOT_VALID"},
      {"fixed port 70000", 1, "70000", "secret", false, "ERROR_PORT_NOT_VALID"},
      {"a bound port", 1, "49161", "secret", false, "ERROR_PORT_IN_USE"},
      {"automatic port without password", 0, "0", "", false, nullptr},
      {"dynamic DNS on without host name", 0, "0", "secret", true, nullptr},
  };
  openUnlocked();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* portType = find<QComboBox>("_portTypePopup");
    portType->setCurrentIndex(portType->findData(c.portType));
    find<QLineEdit>("_portField")->setText(c.port);
    find<QLineEdit>("_passwordField")->setText(c.password);
    find<QCheckBox>("_dynamicDNSCheckbox")->setChecked(c.dynamicDNS);
    find<QLineEdit>("_dynamicDNSUsernameField")->setText("dyn");
    find<QLineEdit>("_dynamicDNSPasswordField")->setText("dynpass");
    find<QLineEdit>("_dynamicDNSHostNameField")->setText("");
    store_->setPreferenceAgentStatus(true);
    tool_.requests.clear();
    flip(true);
    EXPECT_EQ(pane_->slider()->state(), 0);
    EXPECT_EQ(tool_.jobRequests(1), 0u);
    EXPECT_EQ(storedStatus(), false);
    auto* error = find<QLabel>("_portErrorAlertField");
    EXPECT_EQ(!error->isHidden(), c.portError != nullptr);
    if (c.portError) {
      EXPECT_EQ(error->text().toStdString(), bundle_.localizedString(c.portError));
    }
  }
}

// The window judges a start over its fields as typed, the monitor over the stored settings,
// both through the switch they share: over the same stored settings (the window's fields
// filled from them when it unlocks) they answer alike.
TEST_F(AgentSwitchTest, TheWindowAndTheMonitorAnswerAStartAlikeOverTheSameSettings) {
  struct Case {
    const char* name;
    uint16_t portType, port;
    const char* password;
    bool dynamicDNS;
    const char* hostName;
    bool okay;
  } cases[] = {
      {"configured, fixed port", 1, 49160, "secret", false, "", true},
      {"fixed port 0", 1, 0, "secret", false, "", false},
      {"fixed port taken", 1, kBusyPort, "secret", false, "", false},
      {"automatic: a taken port does not count", 0, kBusyPort, "secret", false, "", true},
      {"no password", 1, 49160, "", false, "", false},
      {"dynamic DNS without a host name", 1, 49160, "secret", true, "", false},
      {"dynamic DNS filled", 1, 49160, "secret", true, "desk.example.net", true},
  };
  MonitorAgentSwitch::Hooks monitorHooks;
  monitorHooks.portInUse = [](int32_t port) { return port == kBusyPort; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->setPreferencePortType(c.portType);
    store_->setPreferencePort(c.port);
    store_->setPreferencePassword(c.password, "anna");
    store_->setPreferenceUseDynamicDNS(c.dynamicDNS);
    store_->setPreferenceDynamicDNSUserName("anna");
    store_->setPreferenceDynamicDNSPassword("dns secret", "anna");
    store_->setPreferenceDynamicDNSHostName(c.hostName);
    lock_.deauthorize();
    pane_.reset();
    openUnlocked();
    MonitorAgentSwitch monitor(*store_, monitorHooks);
    EXPECT_EQ(pane_->agentSwitch().okayToStartAgentWithInteraction(), c.okay) << "the window";
    EXPECT_EQ(monitor.okayToStartAgent(), c.okay) << "the monitor";
  }
}

TEST_F(AgentSwitchTest, AStartWritesTheStatusAndTheFieldsThenLoadsTheJob) {
  tool_.onJob = [this](int task) { running_ = task == 1; };
  openUnlocked();
  // Dynamic DNS off: its empty fields do not matter.
  find<QLineEdit>("_dynamicDNSHostNameField")->setText("");
  find<QLineEdit>("_agentNameField")->setText("HalvoAgent@attic");
  pane_->fields().controlTextDidChange(find<QLineEdit>("_agentNameField"));
  tool_.requests.clear();
  flip(true);
  EXPECT_EQ(pane_->slider()->state(), 1);
  EXPECT_TRUE(pane_->agentSwitch().look().agentStatus());
  EXPECT_EQ(storedStatus(), true);
  EXPECT_EQ(beeps_, 0);
  ASSERT_EQ(tool_.jobRequests(1), 1u);
  const Value& load = tool_.requests[indexOf("", 1)];
  EXPECT_EQ(load.describe(), agentJobRequest(AgentJobAction::Load).describe());
  EXPECT_EQ(load.find(kHelperFolderKey)->intValue(), 3);
  EXPECT_FALSE(load.find(kHelperOptionKeyDownKey)->boolValue());
  // The status first, then the fields in the window's order, then the job, then the status.
  const size_t status = indexOf(prefkey::kAgentStatus);
  const size_t name = indexOf(prefkey::kAgentName);
  const size_t portType = indexOf(prefkey::kPortType);
  const size_t port = indexOf(prefkey::kPort);
  const size_t account = indexOf(prefkey::kStatistics);
  const size_t job = indexOf("", 1);
  EXPECT_LT(status, name);
  EXPECT_LT(name, portType);
  EXPECT_LT(portType, port);
  EXPECT_LT(port, account);
  EXPECT_LT(account, job);
  EXPECT_NE(indexOf(prefkey::kAgentStatus, 6, job), SIZE_MAX);
  EXPECT_EQ(store_->preferenceAgentName(), "HalvoAgent@attic");
}

TEST_F(AgentSwitchTest, AFailedStartOrStopShowsTheToolsReason) {
  const std::string reason = "cannot open the job file /etc/halvoagent/LaunchDaemons/x.plist: Permission denied";
  struct Case {
    const char* name;
    bool start;
    std::string returnString;
    std::string shown;
  } cases[] = {
      {"start", true, helperErrorReturnString(reason),
       fillPlaceholders(bundle_.localizedString("AGENT_START_FAILED_FMT"), {reason})},
      {"stop", false, helperErrorReturnString(reason),
       fillPlaceholders(bundle_.localizedString("AGENT_STOP_FAILED_FMT"), {reason})},
      {"start, no reason given", true, kHelperErrorMarker,
       fillPlaceholders(bundle_.localizedString("AGENT_START_FAILED_FMT"),
                        {bundle_.localizedString("HELPER_TOOL_NO_REASON")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    running_ = !c.start;
    lock_.deauthorize();  // each window unlocks, and reads its fields, afresh
    pane_.reset();
    openUnlocked();
    find<QLineEdit>("_dynamicDNSHostNameField")->setText("");
    tool_.jobFailure = c.returnString;
    flip(c.start);
    EXPECT_EQ(tool_.jobRequests(c.start ? 1 : 2), 1u);
    waitForPane([&] { return pane_->openSheet() != nullptr; });
    ASSERT_NE(pane_->openSheet(), nullptr);
    EXPECT_EQ(pane_->openSheet()->informativeText().toStdString(), c.shown);
    EXPECT_EQ(pane_->slider()->state(), c.start ? 0 : 1) << "the switch shows the real state";
    if (&c == &cases[0]) {
      const std::string shots = std::string(HA_BINARY_DIR) + "/tests/settings-screenshots";
      std::filesystem::create_directories(shots);
      pane_->openSheet()->grab().save(QString::fromStdString(shots + "/start-failure-alert.png"));
    }
    tool_.requests.clear();
  }
}

TEST_F(AgentSwitchTest, AnAlertIsWideEnoughForASentenceAndKeepsAPathWhole) {
  const std::string path = "/usr/lib/systemd/system/com.velltechnologies.HalvoAgentRemote.service";
  running_ = false;
  openUnlocked();
  tool_.jobFailure = helperErrorReturnString("cannot open the job file " + path + ": Permission denied");
  flip(true);
  waitForPane([&] { return pane_->openSheet() != nullptr && pane_->openSheet()->isVisible(); });
  QMessageBox* alert = pane_->openSheet();
  ASSERT_NE(alert, nullptr);
  QApplication::processEvents();
  auto* message = alert->findChild<QLabel*>("qt_msgbox_informativelabel");
  ASSERT_NE(message, nullptr);
  const QFontMetrics metrics(message->font());
  EXPECT_GE(message->width(), metrics.horizontalAdvance(QString::fromStdString(path + ":")))
      << "the path fits on one line";
  EXPECT_GE(alert->width(), 40 * metrics.averageCharWidth()) << "room for a sentence on a line";
  const std::string shots = std::string(HA_BINARY_DIR) + "/tests/settings-screenshots";
  std::filesystem::create_directories(shots);
  alert->grab().save(QString::fromStdString(shots + "/start-failure-alert-long-path.png"));
}

// No bus here: nothing is posted. The switch follows the process list on the window's tick,
// and, between ticks (an hour apart in the second case), the status file's change: the
// agent's last "not running", written while its process is still there for a moment, and
// the first status of an agent started elsewhere.
TEST_F(AgentSwitchTest, TheSwitchFollowsTheAgentsProcessWithoutANotification) {
  struct Case {
    const char* name;
    int tickMilliseconds;
    bool statusFileWritten;
  } cases[] = {{"the process list on the tick", 1000, false}, {"the status file between ticks", 3600 * 1000, true}};
  for (const Case& c : cases) {
    for (bool runsAtFirst : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (runsAtFirst ? ": the agent exits" : ": the agent is started elsewhere"));
      running_ = runsAtFirst;
      goneAt_.reset();
      lock_.deauthorize();
      pane_.reset();
      openUnlocked([&](SettingsPaneEnvironment& env) { env.statusTimerMilliseconds = c.tickMilliseconds; });
      ASSERT_EQ(pane_->slider()->state(), runsAtFirst ? 1 : 0);
      if (runsAtFirst && c.statusFileWritten)
        goneAt_ = Clock::now() + std::chrono::milliseconds(300);
      else
        running_ = !runsAtFirst;
      if (c.statusFileWritten) {
        Value status = Value::dictionary();
        status.set("runstat", Value::boolean(!runsAtFirst));
        writeStatus(status);
      }
      waitForPane([&] { return pane_->slider()->state() == (runsAtFirst ? 0 : 1); });
      EXPECT_EQ(pane_->slider()->state(), runsAtFirst ? 0 : 1);
      EXPECT_EQ(pane_->agentSwitch().look().agentStatus(), !runsAtFirst);
      EXPECT_EQ(tool_.jobRequests(1) + tool_.jobRequests(2), 0u) << "following is not switching";
    }
  }
}

TEST_F(AgentSwitchTest, StoppingWithSessionsAsksFirstAndCancelKeepsTheAgent) {
  running_ = true;
  tool_.onJob = [this](int task) { running_ = task == 1; };
  openUnlocked();
  writeSessions(3);
  flip(false);
  ASSERT_NE(pane_->openSheet(), nullptr);
  EXPECT_EQ(pane_->openSheet()->text().toStdString(), bundle_.localizedString("ACTIVE_SESSIONS_TITLE"));
  EXPECT_EQ(pane_->openSheet()->informativeText().toStdString(),
            fillPlaceholders(bundle_.localizedString("ACTIVE_SESSIONS_MSG"), {"3"}));
  answerSheet("Cancel");
  EXPECT_EQ(pane_->slider()->state(), 1);
  EXPECT_TRUE(running_);
  EXPECT_EQ(tool_.jobRequests(2), 0u);
  EXPECT_EQ(storedStatus(), true);

  writeSessions(1);
  flip(false);
  ASSERT_NE(pane_->openSheet(), nullptr);
  EXPECT_EQ(pane_->openSheet()->informativeText().toStdString(), bundle_.localizedString("ACTIVE_SESSION_MSG"));
  answerSheet(bundle_.localizedString("CONTINUE").c_str());
  settle();
  EXPECT_EQ(tool_.jobRequests(2), 1u);
  EXPECT_FALSE(running_);
  EXPECT_EQ(pane_->slider()->state(), 0);
  EXPECT_EQ(storedStatus(), false);
}

// The agent's failure report can come while the window still waits for the agent it
// started: the unload follows that wait, so the start ends as it went and the report's stop
// and alert come after it.
TEST_F(AgentSwitchTest, AFailureReportedDuringTheStartIsAnsweredOnceTheStartHasEnded) {
  tool_.onJob = [this](int task) {
    running_ = task == 1;
    if (task == 1) pane_->agentSwitch().agentDidDie("Port 49160 is in use.");
  };
  openUnlocked();
  find<QLineEdit>("_dynamicDNSHostNameField")->setText("");
  flip(true);
  waitForPane([&] { return pane_->openSheet() != nullptr; });
  ASSERT_NE(pane_->openSheet(), nullptr);
  EXPECT_EQ(pane_->openSheet()->informativeText(), "Port 49160 is in use.");
  ASSERT_EQ(tool_.jobRequests(1), 1u);
  ASSERT_EQ(tool_.jobRequests(2), 1u);
  EXPECT_LT(indexOf("", 1), indexOf("", 2));
  EXPECT_EQ(beeps_, 0) << "the start itself went as asked";
  EXPECT_FALSE(running_);
  EXPECT_EQ(pane_->slider()->state(), 0);
  EXPECT_EQ(storedStatus(), false);
}

TEST_F(AgentSwitchTest, AStopWaitsForTheAgentToGoThenPausesASecond) {
  struct Case {
    const char* name;
    std::optional<double> goneAfter;  // seconds after the unload; never when empty
    bool stopped;
    double atLeast;
  } cases[] = {
      {"gone after 1.5 s", 1.5, true, 2.5},
      {"never gone", std::nullopt, false, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    running_ = true;
    goneAt_.reset();
    tool_.onJob = [&](int task) {
      if (task == 2 && c.goneAfter)
        goneAt_ = Clock::now() + std::chrono::milliseconds(int(*c.goneAfter * 1000));
    };
    openUnlocked();
    const auto start = Clock::now();
    std::optional<bool> stopped;
    pane_->agentSwitch().stopDaemon([&](bool gone) { stopped = gone; });
    waitForPane([&] { return stopped.has_value(); });
    EXPECT_EQ(stopped, c.stopped);
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), c.atLeast);
  }
  // Through the switch: an agent that stays beeps and keeps the switch on.
  running_ = true;
  goneAt_.reset();
  openUnlocked();
  flip(false);
  EXPECT_EQ(beeps_, 1);
  EXPECT_EQ(pane_->slider()->state(), 1);
  EXPECT_EQ(storedStatus(), true);
}

TEST_F(AgentSwitchTest, ClicksMadeWhileTheWindowWaitsAreDropped) {
  QPushButton* help = nullptr;
  auto click = [&] {
    const QPointF inside(5, 5);
    QCoreApplication::postEvent(help, new QMouseEvent(QEvent::MouseButtonPress, inside, help->mapToGlobal(inside),
                                                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(help, new QMouseEvent(QEvent::MouseButtonRelease, inside, help->mapToGlobal(inside),
                                                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
  };
  tool_.onJob = [&](int task) {
    click();  // queued while the tool runs: handled only once the window turns its loop
    running_ = task == 1;
  };
  openUnlocked();
  help = find<QPushButton>("helpButton1");
  flip(true);
  ASSERT_TRUE(running_);
  QApplication::processEvents();
  EXPECT_TRUE(opened_.empty()) << "a click queued during the start was acted on";
  click();
  waitForPane([&] { return !opened_.empty(); });
  EXPECT_EQ(opened_.size(), 1u) << "the same click afterwards";
}

// The tool's run of the job may take long (polkit asking the user, a slow service
// manager): the window goes on meanwhile, its timers run, it says the agent is starting,
// and the switch moved again then starts nothing more.
TEST_F(AgentSwitchTest, TheWindowGoesOnWhileTheToolRunsTheJob) {
  std::atomic<bool> jobRunning = false, agentUp = false;
  tool_.runJobsOn = nullptr;  // where the tool runs
  tool_.onJob = [&](int task) {
    jobRunning = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    agentUp = task == 1;
    jobRunning = false;
  };
  openUnlocked([&](SettingsPaneEnvironment& env) { env.isDaemonRunning = [&] { return agentUp.load(); }; });
  find<QLineEdit>("_dynamicDNSHostNameField")->setText("");
  int ticksDuringJob = 0;
  std::vector<std::string> shownDuringJob;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (!jobRunning) return;
    ++ticksDuringJob;
    const std::string shown =
        find<QLabel>("_agentStatusButtonInstructionField_General")->text().toStdString();
    if (shownDuringJob.empty() || shownDuringJob.back() != shown) shownDuringJob.push_back(shown);
    pane_->agentSwitch().onOffChanged();  // the switch moved again
  });
  tick.start(20);
  flip(true);
  tick.stop();
  EXPECT_GE(ticksDuringJob, 3) << "the window stood still while the tool ran";
  EXPECT_EQ(shownDuringJob, std::vector<std::string>{bundle_.localizedString("WAIT_FOR_AGENT_START_MSG")});
  EXPECT_EQ(tool_.jobRequests(1), 1u);
  EXPECT_EQ(pane_->slider()->state(), 1);
  EXPECT_EQ(storedStatus(), true);
}

TEST_F(AgentSwitchTest, ThePublishedPortIsReadFromThePortFileOnly) {
  const std::string portFile = (dir_.path() / ".ha_running_port").string();
  openUnlocked([&](SettingsPaneEnvironment& env) { env.portFilePath = portFile; });
  struct Case {
    const char* name;
    std::function<void()> make;
    uint16_t port;
  } cases[] = {
      {"no file", [] {}, 0},
      {"a port", [&] { std::ofstream(portFile) << "49160\n"; }, 49160},
      {"cut to 16 bits", [&] { std::ofstream(portFile) << "70000"; }, uint16_t(70000)},
      {"a link to a port file", [&] {
         std::ofstream(portFile + ".real") << "4242";
         std::filesystem::create_symlink(portFile + ".real", portFile);
       }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(portFile);
    c.make();
    EXPECT_EQ(pane_->agentSwitch().follower().daemonPublishedPortNumber(), c.port);
  }
}

// Notifications come over a private bus from processes of other users.
class AgentNotificationsTest : public AgentSwitchTest {
 protected:
  // An ordinary account every Debian root has: the bus refuses a uid without an account.
  const uid_t kOwnUid = ::getpwnam("daemon") ? ::getpwnam("daemon")->pw_uid : 1;
  // Posts from a process of `uid` that stays on the bus while the window asks who it was,
  // until the test ends.
  void postAs(uid_t uid, const std::string& name, const std::string& key, const std::string& value) {
    const std::string reuid = "--reuid=" + std::to_string(uid), regid = "--regid=" + std::to_string(uid);
    const std::string poster = HA_TEST_MONITOR;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("setpriv", "setpriv", reuid.c_str(), regid.c_str(), "--clear-groups", poster.c_str(), "post",
               name.c_str(), key.c_str(), value.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    posters_.push_back(pid);
  }
  void TearDown() override {
    for (pid_t pid : posters_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    AgentSwitchTest::TearDown();
  }
  std::vector<pid_t> posters_;
  test::PrivateDBus bus_;
};

TEST_F(AgentNotificationsTest, EachIsTakenOnlyFromItsSenders) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to post as other users";
  ASSERT_TRUE(bus_.ok());
  DistributedNotificationCenter center;
  QtRunLoopBridge bridge;
  std::optional<bool> shownAtUnload;
  tool_.onJob = [&](int task) {
    if (task == 2 && !shownAtUnload) shownAtUnload = pane_->agentSwitch().look().agentStatus();
  };
  openUnlocked([&](SettingsPaneEnvironment& env) { env.ownUid = kOwnUid; });
  PaneNotificationObservers observers(*pane_, center, bridge.loop());
  ASSERT_FALSE(pane_->agentSwitch().look().agentStatus());

  // Ignored: a state change from a stranger, an agent's report from an ordinary user.
  postAs(65534, kNotificationStateChanged, "state", "1");
  usleep(300000);
  postAs(kOwnUid, kNotificationAbnormalExit, "errorString", "forged");
  usleep(300000);
  // Taken: the agent's report from root; the window unloads the job and shows its text.
  ASSERT_TRUE(center.post(kNotificationAbnormalExit, {{"errorString", "Port 49160 is in use."}}));
  waitForPane([&] { return pane_->openSheet() != nullptr; });
  ASSERT_NE(pane_->openSheet(), nullptr);
  EXPECT_EQ(pane_->openSheet()->informativeText(), "Port 49160 is in use.");
  EXPECT_EQ(shownAtUnload, false) << "the stranger's state change was taken";
  EXPECT_EQ(tool_.jobRequests(2), 1u) << "the forged report was taken";
  EXPECT_EQ(storedStatus(), false);
  answerSheet("OK");

  // Taken: the monitor (our own user) started the agent.
  postAs(kOwnUid, kNotificationStateChanged, "state", "1");
  // No agent runs here, so the window's process tick sets the switch back within a second:
  // the state is read as the notification leaves it.
  bool shown = false;
  waitForPane([&] { return shown = pane_->agentSwitch().look().agentStatus() && pane_->slider()->state() == 1; });
  EXPECT_TRUE(shown) << "the monitor's state change was not shown";
  EXPECT_EQ(tool_.jobRequests(1), 0u) << "the window asked the tool for nothing";
}

}  // namespace
}  // namespace ha
