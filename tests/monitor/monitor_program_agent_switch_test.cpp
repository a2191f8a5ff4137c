// labels: integration slow
// The monitor's start/stop item as a user uses it: the monitor runs as an ordinary user on
// a virtual display with the trayer panel, its menu opened with real clicks and keys; the
// agent's job is loaded and unloaded by the installed setuid helper tool, which asks real
// polkit (in the helper sandbox, with a rule of the test), and run by the supervisor. The
// real agent serves protocol clients; stand-ins (copies of bash named HalvoAgentRemote)
// end late or not at all.
//
// Each case runs in a PID namespace of its own: the monitor has no test root here, so it
// counts every root process named HalvoAgentRemote it can see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "../agent/agent_process.h"
#include "../agent/credential_fixture.h"
#include "agent/settings/preference_keys.h"
#include "base/plist.h"
#include "base/unique_fd.h"
#include "helper/agent_tool_tasks.h"
#include "helper/helper_tool_location.h"
#include "monitor_desktop.h"
#include "own_pid_namespace.h"
#include "platform/distributed_notifications.h"
#include "platform/preference_domain.h"
#include "platform/run_loop.h"
#include "platform/system_paths.h"
#include "support/helper_sandbox.h"
#include "support/network_namespace.h"
#include "support/polkit_service.h"
#include "support/protocol_client.h"
#include "support/temp_dir.h"
#include "support/temp_root.h"
#include "support/test_paths.h"
#include "support/private_mount_namespace.h"

namespace ha::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToolPath = "/usr/libexec/halvoagent/HalvoAgentTool";
constexpr const char* kTemplatePath = "/usr/lib/halvoagent/HSAToolTemplate";
constexpr const char* kSupervisorPath = "/usr/lib/halvoagent/halvoagent-supervisor";
constexpr const char* kAgentPath = "/usr/lib/halvoagent/HalvoAgentRemote";
const std::string kJobFile = std::string("/etc/halvoagent/LaunchDaemons/") + kAgentJobFileName;
const std::string kSettingsFolder = "/var/lib/halvoagent/prefs";
constexpr double kWait = 60;
const std::string kUser = "quentin", kPassword = "amber lantern 42";

// Stand-in agents: a copy of bash under the agent's name runs one of these.
const std::string kEndsThreeSecondsAfterTerm = "trap 'sleep 3; exit 0' TERM; while :; do sleep 0.2; done";
const std::string kLeavesAChildBehind =
    std::string("trap '' TERM; ") + kAgentPath + " -c 'while :; do sleep 0.2; done' & wait";

// An empty /tmp in a mount namespace of the process's own (X's lock files and sockets hold
// process numbers of the PID namespace), on which the source and build folders stay where
// they were when they live under the old /tmp: bound back from it, reached through a
// descriptor taken before the new one covered it. What the test then makes in /tmp
// (the helper sandbox's layers among it) goes with the namespace.
::testing::AssertionResult mountPrivateTmpKeepingTheBuild() {
  if (const std::string failed = enterPrivateMountNamespace(); !failed.empty())
    return ::testing::AssertionFailure() << "private mount namespace: " << failed;
  UniqueFd oldTmp(::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!oldTmp.valid()) return ::testing::AssertionFailure() << "open /tmp: " << strerror(errno);
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
    return ::testing::AssertionFailure() << "tmpfs on /tmp: " << strerror(errno);
  for (const char* folder : {HA_SOURCE_DIR, HA_BINARY_DIR}) {
    fs::path inside = fs::path(folder).lexically_normal().lexically_relative("/tmp");
    if (inside.empty() || *inside.begin() == "..") continue;
    const fs::path target = fs::path("/tmp") / inside;
    std::error_code ec;
    fs::create_directories(target, ec);
    const std::string source = "/proc/self/fd/" + std::to_string(oldTmp.get()) + "/" + inside.string();
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return ::testing::AssertionFailure() << "binding " << folder << " back: " << strerror(errno);
  }
  return ::testing::AssertionSuccess();
}

class MonitorAgentSwitchProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    inner_ = runInOwnPidNamespace();
    if (!inner_) return;
    ASSERT_TRUE(mountPrivateTmpKeepingTheBuild());
    sandbox_ = std::make_unique<HelperSandbox>();
    ASSERT_TRUE(sandbox_->ready()) << sandbox_->error();
    HA_REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(sandbox_->install(HA_AGENT_TOOL, kTemplatePath, 0, 0755));
    ASSERT_TRUE(sandbox_->install(HA_AGENT_TOOL, kToolPath, 0, 04555));
    ASSERT_TRUE(sandbox_->install(HA_SUPERVISOR, kSupervisorPath, 0, 0755));
    ASSERT_EQ(run(std::string(HA_SOURCE_DIR) + "/scripts/install-dev-root.sh /"), 0);
    fs::remove_all("/run/systemd/system");  // the supervisor runs the job
    dir_ = std::make_unique<TempDir>();
    chmod(dir_->path().c_str(), 0755);
    home_ = (dir_->path() / "home").string();
    fs::create_directories(home_);
    chown(home_.c_str(), kSandboxUser, kSandboxUser);
  }

  void TearDown() override {
    if (monitor_ > 0) {
      kill(monitor_, SIGKILL);
      waitpid(monitor_, nullptr, 0);
    }
  }

  // The real agent, or a stand-in running `script`, as the job's program.
  void installJob(const std::string& script = std::string()) {
    Value arguments = Value(Value::Array{Value(std::string(kAgentPath))});
    if (script.empty()) {
      ASSERT_TRUE(sandbox_->install(kAgentBinary, kAgentPath, 0, 0755));
    } else {
      ASSERT_TRUE(sandbox_->install("/bin/bash", kAgentPath, 0, 0755));
      arguments = Value(Value::Array{Value(std::string(kAgentPath)), Value("-c"), Value(script)});
    }
    writeJob(arguments);
  }
  // A job running `arguments`.
  void writeJob(const Value& arguments) {
    Value job = Value::dictionary();
    job.set("Label", Value("com.velltechnologies.halvoagent"));
    job.set("ProgramArguments", arguments);
    job.set("KeepAlive", Value::boolean(true));
    fs::create_directories(fs::path(kJobFile).parent_path());
    ASSERT_TRUE(writePropertyListFile(kJobFile, job, PlistFormat::XML));
  }

  // A configured agent: name, a fixed free port, the login sealed for this machine.
  void configureAgent() {
    MachineIdentity machine = MachineIdentity::current();
    std::string entryFile = (dir_->path() / "entry.plist").string();
    runCredentialOracle({"entry", entryFile, hexOf(kUser), hexOf(kPassword), machine.primaryMACAddress.value_or("-"),
                         machine.serialNumber.empty() ? "-" : machine.serialNumber, "xml"});
    auto written = readPropertyListFile(entryFile);
    ASSERT_TRUE(written && written->find(prefkey::kStatistics)) << "the reference writer failed";
    port_ = freePort();
    fs::create_directories(kSettingsFolder);
    chmod(kSettingsFolder.c_str(), 0700);
    PreferenceDomain settings(kPrefPaneDomain, kSettingsFolder);
    ASSERT_TRUE(settings.setValue(prefkey::kStatistics, *written->find(prefkey::kStatistics)));
    ASSERT_TRUE(settings.setValue(prefkey::kPort, Value(int32_t(port_))));
    ASSERT_TRUE(settings.setValue(prefkey::kAgentName, Value("Test Agent")));
  }
  std::optional<Value> agentStatusSetting() {
    return PreferenceDomain(kPrefPaneDomain, kSettingsFolder).copyValue(prefkey::kAgentStatus);
  }

  void startPolkit(const char* answer) {
    // The package's bus policy: who may post which notification.
    ASSERT_TRUE(sandbox_->install(std::string(HA_SOURCE_DIR) + "/packaging/dbus/org.halvoagent.conf",
                                  "/usr/share/dbus-1/system.d/org.halvoagent.conf", 0, 0644));
    polkit_ = std::make_unique<PolkitService>(polkitRulesAnswering(answer));
    ASSERT_TRUE(polkit_->ready()) << polkit_->error();
    // The state_changed notifications, as the settings application would see them.
    DistributedNotificationCenter::shared().addObserver(
        kNotificationStateChanged,
        [this](const std::string&, const NotificationInfo& info, uid_t) {
          std::lock_guard<std::mutex> hold(statesMutex_);
          auto state = info.find("state");
          states_.push_back(state == info.end() ? "(none)" : state->second);
        },
        loop_);
  }
  std::vector<std::string> states() {
    std::lock_guard<std::mutex> hold(statesMutex_);
    return states_;
  }
  // Waits while the test's loop delivers notifications.
  bool waitFor(const std::function<bool()>& done, double seconds) {
    return waitUntil(
        [&] {
          loop_.runFor(0.05);
          return done();
        },
        seconds);
  }

  // The desktop, and the monitor on it as the sandbox's ordinary user.
  void startMonitor() {
    desktop_ = std::make_unique<Desktop>();
    ASSERT_TRUE(desktop_->ready());
    desktop_->startTrayer();
    monitorLog_ = (dir_->path() / "monitor.log").string();
    monitor_ = MonitorDesktop::spawn(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", HA_MONITOR},
        {{"PATH", "/usr/bin:/bin"},
         {"DISPLAY", desktop_->displayName()},
         {"HOME", home_},
         {"LANG", "C.UTF-8"},
         {"TZ", "UTC"},
         {"XDG_DATA_DIRS", (dir_->path() / "no-icons").string()},
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_->path() / "no-session-bus").string()}},
        monitorLog_);
    ASSERT_TRUE(waitUntil([&] { return monitorLog().find("is running.") != std::string::npos; }, 30)) << monitorLog();
    ASSERT_TRUE(waitUntil([&] { return desktop_->iconPosition().has_value(); }, 15)) << "not embedded";
  }
  std::string monitorLog() { return readTextFile(monitorLog_); }

  // The start/stop item, chosen from the tray menu with the keyboard.
  void chooseStartStop() {
    desktop_->openMenu();
    desktop_->keys("Down Down Down Return");
  }
  // The alert's window: the one showing now, or the first to show within `seconds`.
  std::string alertWindow(double seconds = 30) {
    std::string found;
    waitUntil(
        [&] {
          found = commandOutput("DISPLAY=" + desktop_->displayName() +
                                " xdotool search --onlyvisible --name '^HalvoAgent$' 2>/dev/null");
          return !found.empty();
        },
        seconds);
    return found.substr(0, found.find('\n'));
  }
  void pressIn(const std::string& window, const std::string& key) {
    run("DISPLAY=" + desktop_->displayName() + " xdotool windowfocus --sync " + window + " key " + key);
  }
  // The menu with the start/stop item's title, kept as a screenshot.
  void menuScreenshot(const std::string& name) {
    desktop_->openMenu();
    desktop_->keys("Down Down Down");
    desktop_->screenshot(name);
    desktop_->closeMenus();
  }

  bool agentRuns() { return !processesRunning(kAgentPath).empty(); }
  pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    int parent = -1;
    sscanf(text.c_str() + text.rfind(')') + 2, "%*c %d", &parent);
    return parent;
  }

  std::unique_ptr<ProtocolClient> logIn() {
    auto client = std::make_unique<ProtocolClient>(referenceSeed(kPassword, kUser));
    EXPECT_TRUE(client->connect("127.0.0.1", port_, kWait));
    ProtocolRequest request;
    request.command = FourCC("LOGN").value;
    request.dataFormat = kFormatPropertyList;
    request.arguments =
        Value::dictionary({{"uNam", Value(referenceDigest(kUser))}, {"uPwd", Value(referenceDigest(kPassword))}});
    auto reply = client->call(request, kWait);
    EXPECT_TRUE(reply && reply->header.errCode == 0);
    return client;
  }

  // Opens the desktop's parts to the test.
  class Desktop : public MonitorDesktop {
   public:
    bool ready() const { return display_.ready(); }
    const std::string& displayName() const { return display_.name(); }
  };

  bool inner_ = false;
  std::unique_ptr<HelperSandbox> sandbox_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<PolkitService> polkit_;
  std::unique_ptr<Desktop> desktop_;
  RunLoop loop_;
  std::mutex statesMutex_;
  std::vector<std::string> states_;
  std::string home_, monitorLog_;
  pid_t monitor_ = -1;
  uint16_t port_ = 0;
};

// Start, then a stop asked for while two clients are connected: the alert's second button
// changes nothing, its first stops the agent.
TEST_F(MonitorAgentSwitchProgram, StartsTheAgentAndStopsItAfterTheActiveSessionsAlert) {
  if (!inner_) return;
  installJob();
  configureAgent();
  startPolkit("YES");
  startMonitor();
  menuScreenshot("19-menu-start-agent");

  chooseStartStop();
  ASSERT_TRUE(waitFor([&] { return !states().empty(); }, kWait)) << monitorLog();
  EXPECT_EQ(states(), std::vector<std::string>{"1"});
  EXPECT_EQ(agentStatusSetting(), Value::boolean(true));
  // Until the agent's spawn reaches exec, its process still runs the supervisor's program.
  std::vector<pid_t> agents, supervisors;
  ASSERT_TRUE(waitUntil(
      [&] {
        agents = processesRunning(kAgentPath);
        supervisors = processesRunning(kSupervisorPath);
        return agents.size() == 1 && supervisors.size() == 1;
      },
      kWait))
      << agents.size() << " agents, " << supervisors.size() << " supervisors";
  EXPECT_EQ(parentOf(agents[0]), supervisors[0]) << "the agent runs under the supervisor";

  auto first = logIn();
  auto second = logIn();
  // The monitor sees both sessions in the agent's status file.
  EXPECT_TRUE(waitUntil([&] { return desktop_->shown() == Shown::Connections; }, 30)) << shownName(desktop_->shown());
  menuScreenshot("20-menu-stop-agent");

  chooseStartStop();
  std::string alert = alertWindow();
  ASSERT_FALSE(alert.empty()) << monitorLog();
  desktop_->screenshot("21-alert-active-sessions");
  pressIn(alert, "Escape");  // the second button
  EXPECT_TRUE(waitUntil([&] { return alertWindow(0).empty(); }, 10));
  loop_.runFor(2);
  EXPECT_EQ(states(), std::vector<std::string>{"1"});
  EXPECT_EQ(agentStatusSetting(), Value::boolean(true));
  EXPECT_TRUE(agentRuns());
  EXPECT_FALSE(first->peerClosed(0.1)) << "a cancelled stop ended a session";

  chooseStartStop();
  alert = alertWindow();
  ASSERT_FALSE(alert.empty()) << monitorLog();
  pressIn(alert, "Return");  // the first button
  ASSERT_TRUE(waitFor([&] { return states().size() == 2; }, kWait)) << monitorLog();
  EXPECT_EQ(states(), (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(agentStatusSetting(), Value::boolean(false));
  EXPECT_FALSE(agentRuns());
  EXPECT_TRUE(processesRunning(kSupervisorPath).empty());
  EXPECT_TRUE(first->peerClosed(kWait));
  EXPECT_TRUE(second->peerClosed(kWait));
  menuScreenshot("22-menu-start-agent-again");
}

// polkit says no: the tool refuses the unload, the monitor says so and changes nothing.
TEST_F(MonitorAgentSwitchProgram, ARefusedStopLeavesEverythingAsItWas) {
  if (!inner_) return;
  configureAgent();
  startPolkit("NO");
  // A stand-in agent of root's, started by hand.
  fs::copy_file("/bin/sleep", dir_->path() / "HalvoAgentRemote");
  pid_t standIn = MonitorDesktop::spawn({(dir_->path() / "HalvoAgentRemote").string(), "300"}, {}, "/dev/null");
  startMonitor();
  chooseStartStop();
  ASSERT_TRUE(waitUntil([&] { return monitorLog().find("HalvoAgent could not be stopped!") != std::string::npos; },
                        kWait))
      << monitorLog();
  EXPECT_NE(monitorLog().find("<Error:> Action could not be performed because authentication failed"),
            std::string::npos)
      << monitorLog();
  // The refusal is said on screen too, and the alert goes with its one button.
  std::string alert = alertWindow();
  ASSERT_FALSE(alert.empty()) << monitorLog();
  desktop_->screenshot("23-alert-stop-refused");
  pressIn(alert, "Return");
  EXPECT_TRUE(waitUntil([&] { return alertWindow(0).empty(); }, 10));
  loop_.runFor(0.5);
  EXPECT_TRUE(states().empty());
  EXPECT_FALSE(agentStatusSetting());
  EXPECT_EQ(waitpid(standIn, nullptr, WNOHANG), 0) << "the stand-in still runs";
  menuScreenshot("23-menu-stop-refused");
}

// The unload waits for the agent's end: one that takes 3 s after SIGTERM counts as stopped.
// One that leaves a process of its name behind is still running 2 s after the unload:
// nothing is written or announced.
TEST_F(MonitorAgentSwitchProgram, AStopCountsOnlyWhenTheAgentsProcessIsGone) {
  if (!inner_) return;
  configureAgent();
  startPolkit("YES");
  installJob(kEndsThreeSecondsAfterTerm);
  startMonitor();
  chooseStartStop();
  ASSERT_TRUE(waitFor([&] { return states().size() == 1; }, kWait)) << monitorLog();
  chooseStartStop();
  ASSERT_TRUE(waitFor([&] { return states().size() == 2; }, kWait)) << monitorLog();
  EXPECT_EQ(states(), (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(agentStatusSetting(), Value::boolean(false));
  EXPECT_FALSE(agentRuns());

  installJob(kLeavesAChildBehind);
  chooseStartStop();
  ASSERT_TRUE(waitFor([&] { return states().size() == 3; }, kWait)) << monitorLog();
  EXPECT_EQ(agentStatusSetting(), Value::boolean(true));
  chooseStartStop();
  ASSERT_TRUE(waitUntil([&] { return monitorLog().find("HalvoAgent could not be stopped!") != std::string::npos; },
                        kWait))
      << monitorLog();
  loop_.runFor(0.5);
  EXPECT_EQ(states(), (std::vector<std::string>{"1", "0", "1"}));
  EXPECT_EQ(agentStatusSetting(), Value::boolean(true));
  EXPECT_TRUE(agentRuns());
  EXPECT_TRUE(processesRunning(kSupervisorPath).empty()) << "the job itself was unloaded";
}

// The job runs, but no agent ever appears: the start gives up after 4 s and says so. Ended
// (SIGTERM) while it waits, the monitor ends, and nothing of the start follows its "has
// terminated" line: no complaint, no alert, nothing written or announced.
TEST_F(MonitorAgentSwitchProgram, EndingTheMonitorDuringAStartEndsTheStartToo) {
  if (!inner_) return;
  configureAgent();
  startPolkit("YES");
  writeJob(Value(Value::Array{Value("/usr/bin/sleep"), Value("600")}));
  startMonitor();
  const auto jobRuns = [&] { return !processesRunning("/usr/bin/sleep").empty() && !processesRunning(kSupervisorPath).empty(); };

  // While the start waits, the menu says so and its item cannot be chosen again.
  chooseStartStop();
  ASSERT_TRUE(waitUntil(jobRuns, kWait)) << monitorLog();
  desktop_->openMenu();
  desktop_->screenshot("24-menu-while-starting");
  desktop_->keys("Escape");
  std::string alert = alertWindow();
  ASSERT_FALSE(alert.empty()) << monitorLog();
  desktop_->screenshot("25-alert-start-failed");
  EXPECT_NE(monitorLog().find("HalvoAgent could not be started!"), std::string::npos) << monitorLog();
  pressIn(alert, "Return");
  EXPECT_TRUE(waitUntil([&] { return alertWindow(0).empty(); }, 10));
  // The job ended by hand (its supervisor ends the program it runs), for the next start.
  for (pid_t supervisor : processesRunning(kSupervisorPath)) kill(supervisor, SIGTERM);
  ASSERT_TRUE(waitUntil([&] { return !jobRuns() && processesRunning("/usr/bin/sleep").empty(); }, kWait));
  const size_t complaintsBefore = 1;

  chooseStartStop();
  ASSERT_TRUE(waitUntil(jobRuns, kWait)) << monitorLog();
  kill(monitor_, SIGTERM);
  int status = 0;
  ASSERT_TRUE(waitUntil([&] { return waitpid(monitor_, &status, WNOHANG) == monitor_; }, kWait)) << monitorLog();
  monitor_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string log = monitorLog();
  const size_t terminated = log.find("has terminated.");
  ASSERT_NE(terminated, std::string::npos) << log;
  // What follows the last line is the program's own end (the lock closed at exit).
  EXPECT_EQ(log.find("HalvoAgent could not", terminated), std::string::npos) << log;
  size_t complaints = 0;
  for (size_t at = log.find("could not be started"); at != std::string::npos; at = log.find("could not be started", at + 1))
    ++complaints;
  EXPECT_EQ(complaints, complaintsBefore) << log;
  loop_.runFor(0.5);
  EXPECT_TRUE(states().empty());
  EXPECT_NE(agentStatusSetting(), Value::boolean(true));
}

}  // namespace
}  // namespace ha::test
