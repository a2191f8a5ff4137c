// labels: integration
// The monitor program as a user runs it: on a virtual X display with the trayer panel as
// its tray host, status files written in by plistlib and renamed over the old one, menus
// opened with real clicks and keys (XTEST through xdotool), the tray read back from
// screenshots (ImageMagick's import). Screenshots of each menu are kept in
// <build>/tests/monitor-screenshots/ for a person to look at.
//
// The test moves into a mount namespace of its own first: with a test root the monitor
// looks for the agent only there, so agents of other tests on the machine stay unseen.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../agent/agent_process.h"
#include "../agent/ddns/local_https_server.h"
#include "../agent/agent_session_fixture.h"
#include "../agent/agent_session_harness.h"
#include "../agent/plist_description.h"
#include "monitor_desktop.h"
#include "monitor/monitor_preferences.h"
#include "helper/preference_scope.h"
#include "pane/core/pane_settings_store.h"
#include "platform/preference_domain.h"
#include "platform/distributed_notifications.h"
#include "platform/run_loop.h"
#include "support/command_output.h"
#include "support/network_namespace.h"
#include "support/protocol_client.h"
#include "support/private_dbus.h"
#include "support/temp_dir.h"
#include "support/temp_root.h"
#include "support/test_paths.h"
#include "support/private_mount_namespace.h"

namespace ha::test {
namespace {

namespace fs = std::filesystem;

constexpr double kErrorsBase = 818920800;  // 2026-12-14 06:00:00 UTC, seconds since 2001
constexpr uid_t kUser = 65534;       // nobody
constexpr uid_t kOtherUser = 1;      // daemon

class MonitorProgramTest : public ::testing::Test, protected MonitorDesktop {
 protected:
  void SetUp() override {
    ASSERT_EQ(enterPrivateMountNamespace(), "") << "needs root";
    ASSERT_TRUE(display_.ready()) << "Xvfb did not start";
    // The monitor also runs as a user: it must reach the root and its own folders.
    chmod(root_.path().c_str(), 0755);
    chmod(dir_.path().c_str(), 0755);
    support_ = root_ / "var/lib/halvoagent";
    fs::create_directories(support_ + "/monitor");
    chmod((support_ + "/monitor").c_str(), 01777);
    home_ = (dir_ / "home").string();
    runtime_ = (dir_ / "runtime").string();
    for (const auto& folder : {home_, runtime_}) {
      fs::create_directories(folder);
      chown(folder.c_str(), kUser, kUser);
      chmod(folder.c_str(), 0700);
    }
    writeStatus("stopped");
  }

  void TearDown() override {
    for (pid_t pid : {monitor_, agent_})
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
  }

  std::map<std::string, std::string> baseEnv() {
    return {{"PATH", "/usr/bin:/bin"},
            {"DISPLAY", display_.name()},
            {"HALVOAGENT_SYSROOT", root_.path()},
            {"HOME", home_},
            {"XDG_RUNTIME_DIR", runtime_},
            {"XDG_DATA_DIRS", (dir_ / "no-icons").string()},
            {"LANG", "C.UTF-8"},
            {"TZ", "UTC"},
            {"DBUS_SYSTEM_BUS_ADDRESS", bus_ ? bus_->address() : "unix:path=" + (dir_ / "no-bus").string()},
            // The private bus stands for the session's too (never one started for the display).
            {"DBUS_SESSION_BUS_ADDRESS", bus_ ? bus_->address() : "unix:path=" + (dir_ / "no-bus").string()}};
  }

  // The monitor, as root or (asUser) as kUser.
  void startMonitor(bool asUser = false, std::map<std::string, std::string> extra = {}) {
    auto env = baseEnv();
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> argv = {HA_MONITOR};
    if (asUser)
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    monitorLog_ = (dir_ / ("monitor-" + std::to_string(++starts_) + ".log")).string();
    monitor_ = spawn(argv, env, monitorLog_);
    ASSERT_TRUE(waitUntil([&] { return monitorLog().find("is running.") != std::string::npos; }, 30))
        << monitorLog();
  }
  std::string monitorLog() { return readTextFile(monitorLog_); }

  void walkTheFullDiskAccessAssistant(const std::vector<std::string>& shots,
                                      const std::map<std::string, std::string>& extraEnvironment, bool darkWindow);

  // The monitor's exit status once it ended within `seconds`.
  std::optional<int> monitorExit(double seconds) {
    int status = 0;
    if (!waitUntil([&] { return waitpid(monitor_, &status, WNOHANG) == monitor_; }, seconds)) return std::nullopt;
    monitor_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void writeStatus(const std::string& scenario) {
    ASSERT_EQ(run(std::string(HA_PYTHON) + " " + HA_SOURCE_DIR + "/tests/monitor/status_scenarios.py " + support_ +
                  "/.ha_running_status " + scenario),
              0);
  }

  TempRoot root_{true};
  TempDir dir_;
  std::unique_ptr<PrivateDBus> bus_;
  std::string support_, home_, runtime_, monitorLog_;
  pid_t monitor_ = -1, agent_ = -1;
  int starts_ = 0;
};

TEST_F(MonitorProgramTest, TrayIconAppearsOnceTheTrayHostRunsAndMenusFollowTheStatusFile) {
  // Errors up to the oldest were seen: two of the three later ones are new.
  MonitorPreferences(home_ + "/.config/halvoagent/prefs").setLastAlertedErrorDate(kErrorsBase);
  startMonitor();  // it looked for a tray host before it said it runs: none, it keeps trying
  EXPECT_FALSE(iconPosition());
  startTrayer();
  ASSERT_TRUE(waitUntil([&] { return iconPosition().has_value(); }, 15)) << "not embedded";
  EXPECT_TRUE(waitShown(Shown::Stopped)) << shownName(shown());
  screenshot("01-tray-not-running");
  openMenu();
  screenshot("02-menu-not-running");
  closeMenus();

  writeStatus("running");
  EXPECT_TRUE(waitShown(Shown::Running)) << shownName(shown());
  openMenu();
  screenshot("03-menu-no-session");
  closeMenus();

  writeStatus("sessions");
  EXPECT_TRUE(waitShown(Shown::Connections)) << shownName(shown());
  screenshot("04-tray-connections");
  openMenu();
  keys("Down Right");
  screenshot("04-menu-two-sessions");
  keys("Left Down Right");
  screenshot("05-menu-recent-connections");
  closeMenus();

  writeStatus("errors");
  // New errors: the errors icon alternates with the running one, a step a second; each is
  // shot as it shows.
  std::set<Shown> seen;
  EXPECT_TRUE(waitUntil(
      [&] {
        const Shown now = shown();
        if (seen.insert(now).second && (now == Shown::Errors || now == Shown::Running))
          screenshot(std::string("06-tray-errors-") + (now == Shown::Errors ? "1" : "2"));
        return seen.count(Shown::Errors) && seen.count(Shown::Running);
      },
      30))
      << seen.size();
  openMenu();
  keys("Down Down Down Right");
  screenshot("07-menu-three-errors");
  closeMenus();
  // Closing the errors menu recorded them as seen: the flashing stops, and the newest
  // error's time is in the monitor's domain.
  EXPECT_TRUE(waitShown(Shown::Running));
  const std::string domainFile = home_ + kUserPreferencesSubfolder + "/" + kMonitorPreferenceDomain + ".plist";
  EXPECT_EQ(commandOutput(std::string(HA_PYTHON) +
                          " -c 'import plistlib,sys; "
                          "print(plistlib.load(open(sys.argv[1], \"rb\"))[\"prefLastAlertedErrorDatekey\"].isoformat())' '" +
                          domainFile + "'"),
            "2026-12-14T06:00:20\n");
}

// With the real agent: a client that logs out and one that closes its connection between
// requests leave no error; only a connection that broke off (a reset) is listed in the
// menu's recent errors (an ordinary disconnect was once listed as error 256). The agent's
// own status file is the monitor's.
TEST_F(MonitorProgramTest, OnlyABrokenConnectionIsListedAmongTheRecentErrors) {
  HA_REQUIRE_PRIVATE_NETWORK();
  RunningAgent agent;
  ASSERT_TRUE(agent.start()) << agent.log();
  const std::string statusFile = agent.root.supportFolder() + "/.ha_running_status";
  for (int end = 0; end < 3; ++end) {
    ProtocolClient client;
    ASSERT_TRUE(logIn(client, agent.port())) << agent.log();
    ASSERT_TRUE(client.call(agentRequest(FourCC("sCTO"), Value(int32_t(5)))));  // a reclaim is not waited for long
    if (end == 0) {
      ASSERT_TRUE(client.call(agentRequest(FourCC("LOGO"))));
    }
    if (end == 2) {
      client.breakOff();
    } else {
      client.close();
    }
    const std::string ended = "int " + std::to_string(end + 1);
    ASSERT_TRUE(waitUntil([&] { return describePlistFile(statusFile)["/recentsessionsct"] == ended; }, 30))
        << agent.log();
  }
  auto status = describePlistFile(statusFile);
  EXPECT_EQ(status["/recenterrorsct"], "int 1");
  EXPECT_EQ(status["/recenterrors/0/errorCode"], "int 256");
  startTrayer();
  startMonitor(false, {{"HALVOAGENT_SYSROOT", agent.root.root().path()}});
  ASSERT_TRUE(waitUntil([&] { return iconPosition().has_value(); }, 15)) << "not embedded";
  openMenu();
  keys("Down Down Right");
  screenshot("09-menu-recent-connections-after-three-ends");
  keys("Left Down Right");
  screenshot("10-menu-one-error-after-three-ends");
  closeMenus();
}

// The daily check at start finds a signed offer on a loopback update server: the update
// icon joins the others (the stopped agent's form, then the running one's), and the menu
// offers the download of the new version in place of the check item.
TEST_F(MonitorProgramTest, AnUpdateFoundAtStartShowsItsIconAndTheDownloadItem) {
  LocalHTTPSServer server({"127.0.0.1:trusted"}, "tests/pane/update/update_test_server.py");
  ASSERT_TRUE(server.ready());
  const std::string script = "/UC/updatecheck.php";
  Value offer = Value::dictionary();
  Value::Array lines;
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"UPDATE", "YES"}, {"VERSION", "3.0"}, {"NOTICE", server.url(0, "/notes.html")},
           {"DOWNLOAD", server.url(0, "/dl/HalvoAgent-3.0.tar.gz")}})
    lines.push_back(Value(Value::Array{Value(k), Value(v)}));
  offer.set("lines", Value(std::move(lines)));
  offer.set("auth", "good");
  offer.set("sign", "good");
  Value replies = Value::dictionary();
  replies.set(script, std::move(offer));
  server.script(replies);
  // The monitor's root trusts the server and names it as the update host, with its key.
  const std::string certs = root_.path() + "/etc/ssl/certs";
  fs::create_directories(certs);
  fs::copy_file(server.dir() + "/ca.pem", certs + "/ca-certificates.crt", fs::copy_options::overwrite_existing);
  const std::string infoPath = root_.path() + "/usr/share/halvoagent/Info.plist";
  auto info = readPropertyListFile(infoPath);
  ASSERT_TRUE(info && info->isDictionary());
  info->set("HAUpdateScriptAddress", server.url(0, script));
  info->set("HAUpdateDownloadHosts", Value(Value::Array{Value("127.0.0.1")}));
  info->set("HAUpdatePublicKey", readTextFile(server.dir() + "/update_key.pem"));
  ASSERT_TRUE(writePropertyListFile(infoPath, *info, PlistFormat::XML));

  startTrayer();
  startMonitor();
  ASSERT_TRUE(waitUntil([&] { return iconPosition().has_value(); }, 15)) << "not embedded";
  EXPECT_TRUE(waitShown(Shown::UpdateStopped)) << shownName(shown()) << monitorLog();
  screenshot("11-tray-update-stopped");
  writeStatus("running");
  EXPECT_TRUE(waitShown(Shown::UpdateRunning)) << shownName(shown());
  screenshot("12-tray-update-running");
  openMenu();
  keys("Up Right");  // the last item: the update submenu
  screenshot("13-menu-update-available");
  keys("Return");  // the download item: the update panel, its headline naming the product
  const std::string panel = "^Software Update$";
  EXPECT_TRUE(waitUntil([&] { return !commandOutput("DISPLAY=" + display_.name() + " xdotool search --onlyvisible --name '" +
                                                    panel + "' 2>/dev/null").empty(); }, 20));
  screenshot("13b-update-panel");
  run("DISPLAY=" + display_.name() + " xdotool search --onlyvisible --name '" + panel + "' windowfocus --sync key Escape");
  // The product is named as the rest of the interface names it, not by the agent's name.
  std::optional<std::string> product;
  for (const Value& r : server.requests())
    if (const Value* p = r.find("path"); p && p->stringValue() == script) product = r.find("fields")->find("prod")->stringValue();
  ASSERT_TRUE(product) << "the update script was not asked";
  EXPECT_EQ(*product, "HalvoAgent");
}

// New errors become desktop notifications only while posting is on, each once, never one
// from before the monitor started; the body is the subtitle line (errors, not notices) and
// the message with its markup characters escaped.
TEST_F(MonitorProgramTest, NewErrorsArePostedOnceWhilePostingIsOn) {
  bus_ = std::make_unique<PrivateDBus>();
  ASSERT_TRUE(bus_->ok());
  const std::string posted = (dir_ / "posted.jsonl").string();
  const std::string serverLog = (dir_ / "notification-server.log").string();
  pid_t server = spawn({HA_FAKE_NOTIFICATION_SERVER, posted}, {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}}, serverLog);
  ASSERT_TRUE(waitUntil([&] { return readTextFile(serverLog).find("ready") != std::string::npos; }, 20))
      << readTextFile(serverLog);
  const auto postedLines = [&] {
    std::vector<std::string> lines;
    std::istringstream in(readTextFile(posted));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };

  startTrayer();
  startMonitor();
  ASSERT_TRUE(waitUntil([&] { return iconPosition().has_value(); }, 15)) << "not embedded";
  writeStatus("fresh-errors");
  // Posting off: the errors icon flashes, nothing is posted.
  EXPECT_TRUE(waitShown(Shown::Errors)) << shownName(shown());
  EXPECT_TRUE(postedLines().empty());

  fs::create_directories(home_ + kUserPreferencesSubfolder);
  std::string why;
  ASSERT_TRUE(PreferenceDomain(kMonitorPreferenceDomain, home_ + kUserPreferencesSubfolder)
                  .setValue(kPostNotificationsKey, Value::boolean(true), &why))
      << why;
  ASSERT_TRUE(waitUntil([&] { return postedLines().size() >= 3; }, 20)) << monitorLog();
  // Later heartbeats post nothing more: three turns of the flashing icon are two heartbeats
  // at least after the one that posted.
  Shown last = shown();
  int turns = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        const Shown now = shown();
        if (now != last) ++turns, last = now;
        return turns >= 3;
      },
      30))
      << "the errors icon flashes";
  const std::vector<std::string> expected = {
      R"({"actions":[],"app":"HalvoAgent Monitor","body":"An error occurred\n&lt;b&gt;a&amp;b","summary":"HalvoAgent"})",
      R"({"actions":[],"app":"HalvoAgent Monitor","body":"Login refused for bob","summary":"HalvoAgent"})",
      R"({"actions":[],"app":"HalvoAgent Monitor","body":"An error occurred\nDisk full on /srv","summary":"HalvoAgent"})"};
  EXPECT_EQ(postedLines(), expected);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
}

// A running agent without full disk access: one notification a few seconds after it is
// seen; its action opens the assistant, whose third step holds until the agent itself
// reports access, and whose fourth closes it. Screenshots of the steps are named by
// `shots` (steps 1, 2, 3, 3 refused, 4); `extraEnvironment` goes to the monitor.
void MonitorProgramTest::walkTheFullDiskAccessAssistant(const std::vector<std::string>& shots,
                                                        const std::map<std::string, std::string>& extraEnvironment,
                                                        bool darkWindow) {
  bus_ = std::make_unique<PrivateDBus>();
  ASSERT_TRUE(bus_->ok());
  const std::string posted = (dir_ / "posted.jsonl").string();
  const std::string serverLog = (dir_ / "notification-server.log").string();
  pid_t server = spawn({HA_FAKE_NOTIFICATION_SERVER, posted, "--choose-actions"},
                       {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}}, serverLog);
  ASSERT_TRUE(waitUntil([&] { return readTextFile(serverLog).find("ready") != std::string::npos; }, 20));
  fs::copy_file("/bin/sleep", dir_ / "HalvoAgentRemote");
  agent_ = spawn({(dir_ / "HalvoAgentRemote").string(), "300"}, {}, "/dev/null");
  writeStatus("running-no-fda");
  startMonitor(false, extraEnvironment);

  const std::string title = "HalvoAgent: Reading Every File";
  const auto window = [&] {
    return commandOutput("DISPLAY=" + display_.name() + " xdotool search --name '" + title + "' 2>/dev/null");
  };
  ASSERT_TRUE(waitUntil([&] { return !window().empty(); }, 30)) << readTextFile(posted) << monitorLog();
  EXPECT_NE(readTextFile(posted).find(R"("actions":["FDA_Fix","Fix"])"), std::string::npos) << readTextFile(posted);
  EXPECT_NE(readTextFile(posted).find(R"("summary":"HalvoAgent cannot read every file")"), std::string::npos);
  const std::string id = window().substr(0, window().find('\n'));
  const auto next = [&](const std::string& logged) {
    run("DISPLAY=" + display_.name() + " xdotool windowfocus --sync " + id + " key Return");
    return waitUntil([&] { return monitorLog().find(logged) != std::string::npos; }, 30);
  };
  // An unpainted window reads dark: its background is looked at once it shows its text and
  // pictures.
  EXPECT_TRUE(waitUntil([&] { return windowColours(id) > 8; }, 30)) << "the assistant paints";
  EXPECT_TRUE(waitUntil([&] { return windowBackgroundIsDark(id) == darkWindow; }, 20)) << "drawn in its scheme";
  screenshot(shots.at(0));
  ASSERT_TRUE(next("step 2")) << monitorLog();
  screenshot(shots.at(1));
  ASSERT_TRUE(next("step 3")) << monitorLog();
  screenshot(shots.at(2));
  ASSERT_TRUE(next("staying at step 3")) << monitorLog();
  screenshot(shots.at(3));
  writeStatus("running-fda");
  ASSERT_TRUE(next("step 4")) << monitorLog();
  screenshot(shots.at(4));
  run("DISPLAY=" + display_.name() + " xdotool windowfocus --sync " + id + " key Return");
  EXPECT_TRUE(waitUntil([&] { return commandOutput("DISPLAY=" + display_.name() + " xdotool search --onlyvisible --name '" + title + "' 2>/dev/null").empty(); }, 20));
  // Told once for this run of the agent.
  std::istringstream lines(readTextFile(posted));
  int count = 0;
  for (std::string line; std::getline(lines, line);) count += line.find("FDA_Fix") != std::string::npos;
  EXPECT_EQ(count, 1);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
}

TEST_F(MonitorProgramTest, TheFullDiskAccessNotificationOpensTheAssistant) {
  walkTheFullDiskAccessAssistant({"14-assistant-step-1", "15-assistant-step-2", "16-assistant-step-3",
                                  "17-assistant-not-granted", "18-assistant-step-4"},
                                 {}, false);
}

// A user of a dark colour scheme (KDE's, which Qt reads on any desktop that says it is KDE):
// the assistant's window is dark and its steps show the dark pictures.
TEST_F(MonitorProgramTest, TheAssistantFollowsADarkColourScheme) {
  fs::create_directories(home_ + "/.config");
  ASSERT_TRUE(writeTextFile(home_ + "/.config/kdeglobals",
                            "[Colors:Window]\nBackgroundNormal=35,38,41\nForegroundNormal=239,240,241\n"
                            "[Colors:View]\nBackgroundNormal=27,30,32\nForegroundNormal=252,252,252\n"
                            "[Colors:Button]\nBackgroundNormal=49,54,59\nForegroundNormal=239,240,241\n"
                            "[Colors:Selection]\nBackgroundNormal=61,174,233\nForegroundNormal=252,252,252\n"));
  walkTheFullDiskAccessAssistant({"24-assistant-dark-step-1", "25-assistant-dark-step-2", "26-assistant-dark-step-3",
                                  "27-assistant-dark-not-granted", "28-assistant-dark-step-4"},
                                 {{"XDG_CURRENT_DESKTOP", "KDE"}, {"KDE_SESSION_VERSION", "5"}}, true);
}

// The notification comes once for each run of the agent the monitor sees; never while the
// user has asked not to be told, and then a choice in an old notification opens nothing.
TEST_F(MonitorProgramTest, TheFullDiskAccessNotificationComesOncePerRunOfTheAgent) {
  bus_ = std::make_unique<PrivateDBus>();
  ASSERT_TRUE(bus_->ok());
  const std::string posted = (dir_ / "posted.jsonl").string();
  const std::string serverLog = (dir_ / "notification-server.log").string();
  pid_t server = spawn({HA_FAKE_NOTIFICATION_SERVER, posted}, {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}}, serverLog);
  ASSERT_TRUE(waitUntil([&] { return readTextFile(serverLog).find("ready") != std::string::npos; }, 20));
  const auto told = [&] {
    std::istringstream lines(readTextFile(posted));
    int count = 0;
    for (std::string line; std::getline(lines, line);) count += line.find("FDA_Fix") != std::string::npos;
    return count;
  };
  // A new run of the agent, as the monitor sees it: stopped, then running without access.
  const auto restartAgent = [&] {
    writeStatus("stopped");
    EXPECT_TRUE(waitShown(Shown::Stopped)) << shownName(shown());
    writeStatus("running-no-fda");
    EXPECT_TRUE(waitShown(Shown::Running)) << shownName(shown());
  };
  fs::copy_file("/bin/sleep", dir_ / "HalvoAgentRemote");
  agent_ = spawn({(dir_ / "HalvoAgentRemote").string(), "300"}, {}, "/dev/null");
  writeStatus("running-no-fda");
  startTrayer();
  startMonitor();
  ASSERT_TRUE(waitUntil([&] { return told() == 1; }, 30)) << monitorLog();
  // The same run read again: a monitor that forgot it told would check again 5 s later. The
  // wait is the point: nothing may come in it.
  writeStatus("running-no-fda");
  sleep(6);
  EXPECT_EQ(told(), 1);

  restartAgent();
  EXPECT_TRUE(waitUntil([&] { return told() == 2; }, 30)) << monitorLog();

  MonitorPreferences(home_ + kUserPreferencesSubfolder).setDontCheckForFullDiskAccess(true);
  const auto logged = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = monitorLog().find(line); at != std::string::npos; at = monitorLog().find(line, at + 1)) ++n;
    return n;
  };
  const size_t checksBefore = logged("Full disk access: no notification needed");
  restartAgent();
  ASSERT_TRUE(waitUntil([&] { return logged("Full disk access: no notification needed") > checksBefore; }, 30))
      << "the new run's check comes and tells nothing" << monitorLog();
  EXPECT_EQ(told(), 2);
  ASSERT_TRUE(writeTextFile(posted + ".invoke", "1 FDA_Fix"));
  ASSERT_TRUE(waitUntil([&] { return readTextFile(serverLog).find("invoked 1 FDA_Fix") != std::string::npos; }, 20));
  ASSERT_TRUE(waitUntil([&] { return logged("Full disk access: no assistant needed") > 0; }, 30))
      << "the choice is weighed" << monitorLog();
  EXPECT_EQ(commandOutput("DISPLAY=" + display_.name() + " xdotool search --name 'HalvoAgent: Reading Every File' 2>/dev/null"),
            "");
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
}

TEST_F(MonitorProgramTest, AnAgentProcessWithoutItsStatusFileIsAnIncompatibleAgent) {
  fs::copy_file("/bin/sleep", dir_ / "HalvoAgentRemote");
  std::string program = (dir_ / "HalvoAgentRemote").string();
  agent_ = spawn({program, "60"}, {}, "/dev/null");
  startTrayer();
  startMonitor();
  ASSERT_TRUE(waitUntil([&] { return iconPosition().has_value(); }, 15));
  EXPECT_TRUE(waitShown(Shown::Stopped));
  openMenu();
  screenshot("08-menu-incompatible-agent");
  closeMenus();
}

TEST_F(MonitorProgramTest, ThePreferencesItemStartsTheSettingsApplication) {
  // A stand-in for the settings application: it leaves a mark and its arguments.
  std::string programs = root_.path() + "/usr/lib/halvoagent";
  fs::create_directories(programs);
  std::string mark = (dir_ / "settings-ran").string();
  ASSERT_TRUE(writeTextFile(programs + "/halvoagent-settings", "#!/bin/sh\necho \"$#\" > " + mark + "\n", 0755));
  startTrayer();
  startMonitor();
  ASSERT_TRUE(waitUntil([&] { return iconPosition().has_value(); }, 15));
  openMenu();
  keys("Down Down Down Down Return");  // past the connections and the start item
  EXPECT_TRUE(waitUntil([&] { return fs::exists(mark); }, 10));
  EXPECT_EQ(readTextFile(mark), "0\n");
}

TEST_F(MonitorProgramTest, AnOpenMenuAsksTheAgentForAFreshStatusEverySecond) {
  bus_ = std::make_unique<PrivateDBus>();
  ASSERT_TRUE(bus_->ok());
  std::atomic<int> flushes{0};
  RunLoop loop;
  auto& center = DistributedNotificationCenter::shared();
  center.addObserver(kNotificationFlushStatus, [&](const std::string&, const NotificationInfo&, uid_t) { ++flushes; },
                     loop);
  startTrayer();
  startMonitor();
  ASSERT_TRUE(waitUntil([&] { return iconPosition().has_value(); }, 15));
  using Clock = std::chrono::steady_clock;
  // Runs the loop until `done` holds, within `seconds`.
  const auto runUntil = [&](const std::function<bool()>& done, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && Clock::now() < deadline) loop.runFor(0.02);
    return done();
  };
  loop.runFor(1.5);
  EXPECT_EQ(flushes, 0) << "only while a menu is open";
  openMenu();
  // The first request shows the menu open; more follow, once a second. Counted over a
  // stretch of at least three seconds, whatever the machine makes of it: a request that
  // arrived late lets the next come close behind it, so two more than the seconds are
  // allowed, and a monitor asking several times a second still shows.
  ASSERT_TRUE(runUntil([&] { return flushes > 0; }, 30)) << "asks while the menu is open";
  const int first = flushes;
  EXPECT_TRUE(runUntil([&] { return flushes >= first + 2; }, 30)) << "asks again and again";
  const int before = flushes;
  const auto from = Clock::now();
  loop.runFor(3.0);
  const double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
  EXPECT_LE(flushes - before, int(elapsed) + 2) << "once a second, not more often (" << elapsed << " s)";
  closeMenus();
  // Stops once the menu closed: a quiet stretch of 2.5 s, more than two periods, comes.
  int last = flushes;
  auto lastChange = Clock::now();
  EXPECT_TRUE(runUntil(
      [&] {
        if (flushes != last) last = flushes, lastChange = Clock::now();
        return Clock::now() - lastChange > std::chrono::milliseconds(2500);
      },
      30))
      << "stops once the menu closed";
}

TEST_F(MonitorProgramTest, QuitNotificationsCountOnlyFromTheOwnUser) {
  bus_ = std::make_unique<PrivateDBus>();
  ASSERT_TRUE(bus_->ok());
  startMonitor(true);
  // Posted by a process of that user that stays on the bus a while (until the test ends),
  // so that the bus can still tell who sent it when the monitor asks. True once posted.
  std::vector<pid_t> posters;
  auto postAs = [&](uid_t uid) {
    int ends[2];
    if (pipe(ends) != 0) return false;
    pid_t poster = fork();
    if (poster == 0) {
      close(ends[0]);
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
      DistributedNotificationCenter center;
      char posted = center.post(kNotificationMonitorShouldQuit) ? 'y' : 'n';
      (void)!write(ends[1], &posted, 1);
      sleep(30);
      _exit(0);
    }
    close(ends[1]);
    posters.push_back(poster);
    char posted = 'n';
    bool ok = read(ends[0], &posted, 1) == 1 && posted == 'y';
    close(ends[0]);
    return ok;
  };
  struct Reaper {
    std::vector<pid_t>& pids;
    ~Reaper() {
      for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{posters};
  ASSERT_TRUE(postAs(kOtherUser));
  EXPECT_FALSE(monitorExit(3)) << "another user's quit request ended the monitor";
  auto posted = std::chrono::steady_clock::now();
  ASSERT_TRUE(postAs(kUser));
  auto status = monitorExit(30);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - posted).count();
  ASSERT_TRUE(status) << monitorLog();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 10.0) << "ends at a heartbeat (one a second); the limit leaves room for a loaded machine";
  RecordProperty("seconds_to_quit", std::to_string(took));
  EXPECT_NE(monitorLog().find("HalvoAgent Monitor v1.9.7 has terminated."), std::string::npos) << monitorLog();
}

TEST_F(MonitorProgramTest, TerminatingSignalsEndWithStatusOneAfterTeardown) {
  for (int signal : {SIGTERM, SIGTSTP}) {
    startMonitor();
    kill(monitor_, signal);
    auto status = monitorExit(10);
    ASSERT_TRUE(status) << signal;
    EXPECT_EQ(*status, 1) << signal;
    EXPECT_NE(monitorLog().find("has terminated."), std::string::npos) << monitorLog();
  }
}

// A real agent on a root of its own: a client's login shows as a connection, its logout
// as a recent one.
TEST_F(MonitorProgramTest, FollowsARealAgentsSessions) {
  HA_REQUIRE_PRIVATE_NETWORK();
  AgentRoot agentRoot(freePort());
  storeReferenceLogin("quentin", "amber lantern 42");
  AgentProcess agent;
  ASSERT_TRUE(waitUntil([&] { return agentRoot.portFileExists(); }, 30)) << agentRoot.log();
  chmod(agentRoot.root().path().c_str(), 0755);
  startTrayer();
  startMonitor(false, {{"HALVOAGENT_SYSROOT", agentRoot.root().path()}});
  ASSERT_TRUE(waitUntil([&] { return iconPosition().has_value(); }, 15));
  EXPECT_TRUE(waitShown(Shown::Running)) << shownName(shown());

  ProtocolClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", agentRoot.port()));
  auto reply = client.call(request(FourCC("LOGN"), loginArguments("quentin", "amber lantern 42")));
  ASSERT_TRUE(reply && reply->header.errCode == 0) << agentRoot.log();
  auto loggedIn = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitShown(Shown::Connections)) << shownName(shown());
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - loggedIn).count();
  RecordProperty("seconds_to_connection_icon", std::to_string(took));
  EXPECT_LT(took, 15.0) << "the agent writes within a second, the monitor reads at the next beat; the limit "
                           "leaves room for a loaded machine";
  openMenu();
  keys("Down Right");
  screenshot("09-menu-real-agent-session");
  closeMenus();

  ASSERT_TRUE(client.call(request(FourCC("LOGO"))));
  client.close();
  EXPECT_TRUE(waitShown(Shown::Running)) << shownName(shown());
  openMenu();
  keys("Down Down Right");
  screenshot("10-menu-real-agent-recent");
  closeMenus();
}

// The computer icon, written as a user into the sticky drop folder from a fixture theme.
class MonitorComputerIconTest : public MonitorProgramTest {
 protected:
  std::string iconPath() { return support_ + "/monitor/.computerIcon"; }
  // Widths of the TIFF's directories, as tiffinfo reads them.
  std::vector<int> widths() {
    std::istringstream info(commandOutput("tiffinfo '" + iconPath() + "' 2>/dev/null"));
    std::vector<int> found;
    std::string line;
    while (std::getline(info, line))
      if (size_t at = line.find("Image Width: "); at != std::string::npos) found.push_back(std::stoi(line.substr(at + 13)));
    return found;
  }
  void runMonitorWithTheme(const std::string& theme) {
    std::string dataDirs = theme.empty() ? (dir_ / "no-icons").string() : std::string(HA_TESTDATA_DIR) + "/icon_themes/" + theme;
    startMonitor(true, {{"XDG_DATA_DIRS", dataDirs}});
    kill(monitor_, SIGTERM);
    ASSERT_TRUE(monitorExit(10));
  }
};

TEST_F(MonitorComputerIconTest, KeepsTheSizesUpTo128OrTheSmallestLargeOne) {
  struct Case {
    const char* theme;
    std::vector<int> widths;
  } cases[] = {{"all", {16, 32}}, {"large", {512}}, {"", {}}};
  for (const auto& c : cases) {
    fs::remove(iconPath());
    runMonitorWithTheme(c.theme);
    EXPECT_EQ(widths(), c.widths) << c.theme << monitorLog();
    if (c.widths.empty()) {
      EXPECT_FALSE(fs::exists(iconPath()));
      continue;
    }
    struct stat st;
    ASSERT_EQ(lstat(iconPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_NE(commandOutput("tiffinfo '" + iconPath() + "'").find("assoc-alpha"), std::string::npos);
  }
}

TEST_F(MonitorComputerIconTest, AnotherUsersIconFileStays) {
  writeTextFile(iconPath(), "root's");
  runMonitorWithTheme("all");
  EXPECT_EQ(readTextFile(iconPath()), "root's");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(support_ + "/monitor")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{".computerIcon"}) << "no temporary file left behind";
}

}  // namespace
}  // namespace ha::test
