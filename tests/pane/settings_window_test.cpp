// labels: integration
// The settings window on a virtual X display without a window manager: the window and its
// sheets found by title, answered with real key presses (XTEST through xdotool), the agent a
// copy of sleep(1) named HalvoAgentRemote, its status file written by plistlib. What the
// window shows is read from the harness's report lines; screenshots of each state are kept
// in <build>/tests/settings-screenshots/ for a person to look at.
//
// The test moves into a mount namespace of its own first: with a test root the window looks
// for the agent only there, so agents of other tests on the machine stay unseen.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../agent/agent_process.h"
#include "../agent/agent_session_harness.h"
#include "net/net_namespace.h"
#include "net/router_lab.h"
#include "support/network_namespace.h"
#include "support/private_dbus.h"
#include "support/protocol_client.h"
#include "support/command_output.h"
#include "support/loop_volume.h"
#include "support/temp_dir.h"
#include "support/temp_root.h"
#include "support/test_paths.h"
#include "support/xvfb_display.h"
#include "support/private_mount_namespace.h"

namespace ha::test {
namespace {

namespace fs = std::filesystem;

class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(enterPrivateMountNamespace(), "") << "needs root";
    ASSERT_TRUE(display_.ready()) << "Xvfb did not start";
    support_ = root_ / "var/lib/halvoagent";
    fs::create_directories(support_);
    fs::create_directories(dir_.path() / "prefs");
    shots_ = std::string(HA_BINARY_DIR) + "/tests/settings-screenshots";
    fs::create_directories(shots_);
    writeStatus("stopped");
  }
  void TearDown() override {
    for (pid_t pid : {harness_, agent_})
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    if (commands_ >= 0) close(commands_);
  }

  void start(const std::string& mode) {
    log_ = (dir_.path() / ("harness-" + mode + ".log")).string();
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    harness_ = fork();
    if (harness_ == 0) {
      dup2(in[0], 0);
      int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<std::string> env = {"DISPLAY=" + display_.name(), "HALVOAGENT_SYSROOT=" + sysroot_,
                                      "QT_QPA_PLATFORM=xcb", "HOME=" + (dir_.path() / "home").string(),
                                      "XDG_RUNTIME_DIR=" + dir_.path().string(), "LANG=C.UTF-8", "PATH=/usr/bin:/bin"};
      env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
      std::vector<std::string> argv = {HA_SETTINGS_WINDOW, (dir_.path() / "prefs").string(),
                                       std::string(HA_SOURCE_DIR) + "/resources/settings", mode};
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    close(in[0]);
    if (commands_ >= 0) close(commands_);
    commands_ = in[1];
    ASSERT_TRUE(shows("tab=About")) << log();
    ASSERT_TRUE(waitUntil([&] { return !windowNamed("^HalvoAgent$").empty(); }, 30));
  }

  std::string log() { return readTextFile(log_); }
  // The last report line says all of `parts`.
  bool shows(std::initializer_list<std::string> parts, double seconds = 30) {
    return waitUntil([&] {
      std::string text = log();
      size_t end = text.rfind('\n', text.size() >= 1 ? text.size() - 1 : 0);
      size_t start = text.rfind("tab=", end == std::string::npos ? std::string::npos : end);
      if (start == std::string::npos) return false;
      std::string last = text.substr(start);
      for (const auto& p : parts)
        if (last.find(p) == std::string::npos) return false;
      return true;
    }, seconds);
  }
  bool shows(const std::string& part, double seconds = 30) { return shows({part}, seconds); }

  std::string windowNamed(const std::string& pattern) {
    std::string out = commandOutput("DISPLAY=" + display_.name() + " timeout 20 xdotool search --name '" + pattern + "' 2>/dev/null");
    return out.substr(0, out.find('\n'));
  }
  void key(const std::string& window, const std::string& keys) {
    // Focus first: keys then go through XTEST, as a user's would.
    std::system(("DISPLAY=" + display_.name() + " timeout 20 xdotool windowfocus --sync " + window +
                 " key --delay 80 " + keys + " 2>/dev/null").c_str());
  }
  void focus(const std::string& outlet) { command("focus " + outlet); }
  void command(const std::string& text) {
    std::string line = text + "\n";
    ASSERT_EQ(write(commands_, line.data(), line.size()), ssize_t(line.size()));
    usleep(300000);
  }
  void screenshot(const std::string& name) {
    usleep(300000);  // let the last change draw
    std::system(("DISPLAY=" + display_.name() + " import -window root " + shots_ + "/" + name + ".png").c_str());
  }
  void writeStatus(const std::string& scenario) {
    ASSERT_EQ(std::system((std::string(HA_PYTHON) + " " + HA_SOURCE_DIR + "/tests/pane/pane_status.py " + support_ +
                           "/.ha_running_status " + scenario).c_str()),
              0);
  }
  // A copy of sleep(1) named as the agent, so that the process list takes it for one.
  std::string fakeAgentProgram() {
    std::string copy = (dir_.path() / "HalvoAgentRemote").string();
    fs::copy_file("/bin/sleep", copy, fs::copy_options::overwrite_existing);
    return copy;
  }
  void startFakeAgent() {
    std::string copy = fakeAgentProgram();
    agent_ = fork();
    if (agent_ == 0) {
      execl(copy.c_str(), copy.c_str(), "600", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // The Settings tab opens read-only while locked; Space on the padlock unlocks it.
  void unlockWithThePadlock() {
    std::string window = windowNamed("^HalvoAgent$");
    key(window, "ctrl+Tab");
    ASSERT_TRUE(shows({"tab=Settings", "locked=1", "sheet=-"})) << log();
    focus("authorizationView");
    key(window, "space");
    ASSERT_TRUE(shows({"tab=Settings", "locked=0"})) << log();
    focus("_panelTabView");  // Ctrl+Tab turns the tabs from within them
  }

  TempRoot root_;
  std::string sysroot_ = root_.path();
  TempDir dir_;
  XvfbDisplay display_;
  std::string support_, shots_, log_;
  pid_t harness_ = -1, agent_ = -1;
  int commands_ = -1;
  std::vector<std::string> extraEnv_;
};

TEST_F(SettingsWindowTest, LockTabsSwitchAndSummaryByKeyboard) {
  start("serve");
  const std::string window = windowNamed("^HalvoAgent$");
  ASSERT_TRUE(shows({"tab=About", "locked=1", "switch=0/0", "status=HalvoAgent is not running."})) << log();
  screenshot("01-locked-about-stopped");

  // A locked tab opens read-only, without a sheet (it once opened a modal unlock sheet).
  key(window, "ctrl+Tab");
  ASSERT_TRUE(shows({"tab=Settings", "locked=1", "sheet=-", "switch=0/0"})) << log();
  screenshot("02-locked-settings-read-only");
  key(window, "ctrl+Tab");
  ASSERT_TRUE(shows({"tab=Advanced", "locked=1", "sheet=-"})) << log();
  screenshot("02-locked-advanced-read-only");
  key(window, "ctrl+Tab");
  ASSERT_TRUE(shows({"tab=About", "locked=1"})) << log();

  // The padlock unlocks where the user is; the configured agent may be started.
  unlockWithThePadlock();
  ASSERT_TRUE(shows("switch=0/1")) << log();
  screenshot("03-unlocked-settings-switch-off");

  // Space on the switch turns it on, and again off.
  focus("_onOffSlider_General");
  key(window, "space");
  ASSERT_TRUE(shows("switch=1/1")) << log();
  screenshot("04-switch-on");
  key(window, "space");
  ASSERT_TRUE(shows("switch=0/1")) << log();

  // Without a password no start is allowed: the switch stops responding until one is typed.
  focus("_passwordField");
  key(window, "ctrl+a BackSpace");
  ASSERT_TRUE(shows("switch=0/0")) << log();
  screenshot("04-switch-disabled-without-password");
  key(window, "s e c r e t");
  ASSERT_TRUE(shows("switch=0/1")) << log();

  // The five advanced groups, chosen with the arrow keys on the group pop-up.
  key(window, "ctrl+Tab");
  ASSERT_TRUE(shows({"tab=Advanced", "group=1"})) << log();
  focus("_advancedSettingsGroupPopUp");
  screenshot("05-advanced-group-1");
  for (int group = 2; group <= 5; ++group) {
    key(window, "Down");
    ASSERT_TRUE(shows("group=" + std::to_string(group))) << log();
    screenshot("05-advanced-group-" + std::to_string(group));
  }

  // Closing the window ends the program.
  command("close");
  ASSERT_TRUE(waitUntil([&] { return waitpid(harness_, nullptr, WNOHANG) == harness_; }, 30)) << log();
  harness_ = -1;

  // Opened while the agent runs: the summary shows WAN details and three addresses, and
  // every setting but the switch and the group pop-up stops responding.
  startFakeAgent();
  writeStatus("running");
  start("serve");
  ASSERT_TRUE(shows({"tab=About", "switch=1/0", "Internet:   Address: 203.0.113.7   Port: 8080   Host name: desk.example.net",
                     "Address 3: fd00::20", "Active connections: 1"}))
      << log();
  screenshot("06-running-about-locked");
  unlockWithThePadlock();
  ASSERT_TRUE(shows({"tab=Settings", "switch=1/1"})) << log();
  screenshot("07-running-settings");
  focus("_panelTabView");
  key(windowNamed("^HalvoAgent$"), "ctrl+Tab");
  ASSERT_TRUE(shows("tab=Advanced")) << log();
  screenshot("08-running-advanced");
}

TEST_F(SettingsWindowTest, AToolErrorShowsTheErrorSheet) {
  start("marker");
  unlockWithThePadlock();
  ASSERT_TRUE(shows("sheet=An error occurred")) << log();
  screenshot("09-error-sheet");
  key(windowNamed("An error occurred"), "Return");
  ASSERT_TRUE(shows("sheet=-")) << log();
}

// A real agent on a root of its own: a client's login shows as one active connection.
TEST_F(SettingsWindowTest, ARealAgentsLoginShowsAsOneActiveConnection) {
  HA_REQUIRE_PRIVATE_NETWORK();
  AgentRoot agentRoot(freePort());
  storeReferenceLogin("quentin", "amber lantern 42");
  AgentProcess agent;
  ASSERT_TRUE(waitUntil([&] { return agentRoot.portFileExists(); }, 30)) << agentRoot.log();
  sysroot_ = agentRoot.root().path();
  start("serve");
  ASSERT_TRUE(shows("Active connections: 0")) << log() << "agent alive: " << (kill(agent.pid(), 0) == 0) << "\n"
                                               << agentRoot.log();

  ProtocolClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", agentRoot.port()));
  auto reply = client.call(request(FourCC("LOGN"), loginArguments("quentin", "amber lantern 42")));
  ASSERT_TRUE(reply && reply->header.errCode == 0) << agentRoot.log();
  ASSERT_TRUE(shows("Active connections: 1")) << log();
  screenshot("10-real-agent-one-connection");
  ASSERT_TRUE(client.call(request(FourCC("LOGO"))));
  client.close();
  ASSERT_TRUE(shows("Active connections: 0")) << log();
}

// A real agent on a machine whose only interface holds a documentation address and a
// unique-local one (a bridge in this test's network namespace): the About tab lists both
// (it once said "Address: <unknown>").
TEST_F(SettingsWindowTest, TheAboutTabListsAnInterfacesDocumentationAndUniqueLocalAddresses) {
  HA_REQUIRE_PRIVATE_NETWORK();
  DocumentationInterface interface;
  ASSERT_EQ(interface.failed(), "");
  AgentRoot agentRoot(freePort());
  AgentProcess agent;
  ASSERT_TRUE(waitUntil([&] { return agentRoot.portFileExists(); }, 30)) << agentRoot.log();
  sysroot_ = agentRoot.root().path();
  start("serve");
  ASSERT_TRUE(shows({"Address 1: 192.0.2.2", "Address 2: fd00::2"})) << log() << agentRoot.log();
  screenshot("17-about-documentation-and-unique-local-addresses");
}

// The program itself, started twice by the same user: the second start ends at once and
// the first program's window stays the only one.
TEST_F(SettingsWindowTest, ASecondStartShowsTheFirstWindowInsteadOfItsOwn) {
  PrivateDBus bus;  // no polkit on it: the lock simply stays closed
  ASSERT_TRUE(bus.ok());
  ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
  std::vector<std::string> env = {"DISPLAY=" + display_.name(), "HALVOAGENT_SYSROOT=" + sysroot_,
                                  "QT_QPA_PLATFORM=xcb", "HOME=" + (dir_.path() / "home").string(),
                                  "XDG_RUNTIME_DIR=" + dir_.path().string(), "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(),
                                  "LANG=C.UTF-8", "PATH=/usr/bin:/bin"};
  auto launch = [&] {
    std::vector<std::string> argv = {HA_SETTINGS_PROGRAM};
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    return pid;
  };
  auto windows = [&] {
    std::string out = commandOutput("DISPLAY=" + display_.name() + " timeout 20 xdotool search --name '^HalvoAgent$'");
    return std::count(out.begin(), out.end(), '\n');
  };
  harness_ = launch();
  ASSERT_TRUE(waitUntil([&] { return windows() == 1; }, 30));
  pid_t second = launch();
  int status = -1;
  ASSERT_TRUE(waitUntil([&] { return waitpid(second, &status, WNOHANG) == second; }, 30)) << "the second start runs on";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(windows(), 1);
  EXPECT_EQ(waitpid(harness_, nullptr, WNOHANG), 0) << "the first program ended";
}

// The switch through the helper tool's stand-in, whose load starts a fake agent 1.5 s later
// and whose unload ends it.
TEST_F(SettingsWindowTest, TheSwitchStartsTheAgentAndAsksBeforeEndingASession) {
  extraEnv_.push_back("HA_FAKE_AGENT=" + fakeAgentProgram());
  start("serve");
  unlockWithThePadlock();
  const std::string window = windowNamed("^HalvoAgent$");
  ASSERT_TRUE(shows("switch=0/1")) << log();

  // A port the start check refuses: its error shows and the switch stops responding.
  focus("_portField");
  key(window, "ctrl+a BackSpace 0");
  ASSERT_TRUE(shows({"switch=0/0", "portError=Enter a port from 1 to 65535."})) << log();
  screenshot("11-refused-start-port-error");
  key(window, "BackSpace 4 9 1 6 0");
  ASSERT_TRUE(shows({"switch=0/1", "portError=-"})) << log();

  // On: the window waits for the agent, then shows it running.
  focus("_onOffSlider_General");
  key(window, "space");
  ASSERT_TRUE(shows("instruction=Starting HalvoAgent")) << log();
  screenshot("12-starting");
  ASSERT_TRUE(shows({"switch=1/1", "instruction=HalvoAgent is on."}, 30)) << log();
  screenshot("13-running");

  // Off with a session: the sheet asks; Return stops the agent anyway.
  writeStatus("running");
  ASSERT_TRUE(shows("Active connections: 1")) << log();
  focus("_onOffSlider_General");
  key(window, "space");
  ASSERT_TRUE(shows("sheet=Clients are connected to HalvoAgent.")) << log();
  screenshot("14-sessions-sheet");
  key(windowNamed("Clients are connected"), "Return");
  ASSERT_TRUE(shows({"sheet=-", "switch=0/1", "instruction=Turn HalvoAgent on"}, 30)) << log();
}

// The router test against a NAT-PMP router that grants port 50000 whatever is asked; the
// window runs in the lan namespace of a router lab.
TEST_F(SettingsWindowTest, TheRouterTestFailsForAnotherPortThenSucceedsWithoutOne) {
  RouterLabNetwork lab;
  ASSERT_TRUE(lab.enter());
  lab.startResponder("natpmp", false, "--grant", "50000");
  ASSERT_TRUE(lab.responderReady()) << lab.responderOutput();
  start("serve");
  unlockWithThePadlock();
  const std::string window = windowNamed("^HalvoAgent$");
  key(window, "ctrl+Tab");
  ASSERT_TRUE(shows("tab=Advanced")) << log();
  focus("_advancedSettingsGroupPopUp");
  key(window, "Down");
  ASSERT_TRUE(shows("group=2")) << log();

  focus("_wanPortField");
  key(window, "ctrl+a BackSpace 7 0 0 0");
  focus("_testRouterButton");
  key(window, "space");
  ASSERT_TRUE(shows("router=The router gave another port.", 60)) << log() << readTextFile(lab.log());
  screenshot("15-router-test-failed");

  focus("_wanPortField");
  key(window, "ctrl+a BackSpace");
  focus("_testRouterButton");
  key(window, "space");
  ASSERT_TRUE(shows({"router=The router can forward the agent's port.", "wan=50000"}, 60))
      << log() << readTextFile(lab.log());
  screenshot("16-router-test-succeeded");
  command("close");
  ASSERT_TRUE(waitUntil([&] { return waitpid(harness_, nullptr, WNOHANG) == harness_; }, 30)) << log();
  harness_ = -1;
  lab.leave();
}

// The user paths group with the whitelist on and empty shows its warning; the volume picker
// over two images. Other tests' disk mounts are detached from this test's own mount
// namespace first, so that the picker shows the machine's root and the two images only.
TEST_F(SettingsWindowTest, TheWhitelistsWarningAndTheVolumePicker) {
  start("serve");
  unlockWithThePadlock();
  command("select _advancedSettingsGroupPopUp 3");
  ASSERT_TRUE(shows({"group=4", "whitelist=- warn=1"})) << log();
  key(windowNamed("^HalvoAgent$"), "ctrl+Tab");
  ASSERT_TRUE(shows("tab=Advanced")) << log();
  screenshot("20-whitelist-on-and-empty-warns");

  std::string mounts = commandOutput("findmnt -rn -o TARGET,FSTYPE");
  std::vector<std::string> others;
  for (size_t at = 0; at < mounts.size();) {
    const size_t end = std::min(mounts.find('\n', at), mounts.size());
    const std::string line = mounts.substr(at, end - at);
    at = end + 1;
    const std::string target = line.substr(0, line.find(' ')), type = line.substr(line.find(' ') + 1);
    if (target != "/" && (type == "ext4" || type == "xfs" || type == "btrfs")) others.push_back(target);
  }
  for (auto it = others.rbegin(); it != others.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  LoopVolume ext4("ext4"), xfs("xfs");
  ASSERT_TRUE(ext4.ready() && xfs.ready());
  // The picker lists the two images, and "/" where it is a volume of its own: a chroot's "/"
  // is a folder of another volume (as a btrfs root may be a subvolume, which is listed).
  const std::string root = commandOutput("findmnt -rn -o FSROOT,FSTYPE --mountpoint /");
  const bool rootListed = root.starts_with("/ ") || root.find(" btrfs") != std::string::npos;
  command("click _volumeWhitelistAddButton");
  ASSERT_TRUE(shows("picker=" + std::to_string(rootListed ? 3 : 2)))
      << log() << commandOutput("findmnt -rn -o TARGET,FSTYPE,FSROOT");
  ASSERT_TRUE(waitUntil([&] { return !windowNamed("^Choose a Volume$").empty(); }, 30));
  screenshot("21-volume-picker-two-images");
  key(windowNamed("^Choose a Volume$"), "Escape");
  ASSERT_TRUE(shows("picker=-")) << log();
}

}  // namespace
}  // namespace ha::test
