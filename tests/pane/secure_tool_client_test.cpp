// labels: integration
// The secure-tool client and the settings store as the settings application uses them: a
// process of an ordinary user, the installed setuid tool, real polkit in the helper sandbox.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "../agent/agent_process.h"
#include "../agent/credential_fixture.h"
#include "../agent/file_command_calls.h"
#include "agent/credentials.h"
#include "agent/settings/preference_keys.h"
#include "base/plist.h"
#include "helper/agent_tool_tasks.h"
#include "helper/dictionary_io.h"
#include "helper/helper_authorization.h"
#include "helper/helper_errors.h"
#include "helper/helper_request.h"
#include "helper/preference_scope.h"
#include "platform/process_spawn.h"
#include "support/helper_sandbox.h"
#include "support/network_namespace.h"
#include "support/polkit_service.h"
#include "support/protocol_client.h"
#include "support/test_paths.h"
#include "support/tool_caller.h"
#include "support/command_output.h"

namespace ha::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToolPath = "/usr/libexec/halvoagent/HalvoAgentTool";
constexpr const char* kTemplatePath = "/usr/lib/halvoagent/HSAToolTemplate";
constexpr const char* kClientPath = "/usr/lib/halvoagent-test/settings-client";
constexpr const char* kCallerPath = "/usr/lib/halvoagent-test/caller";
constexpr const char* kSupervisorPath = "/usr/lib/halvoagent/halvoagent-supervisor";
constexpr const char* kAgentPath = "/usr/lib/halvoagent/HalvoAgentRemote";
constexpr const char* kFactsFile = "/etc/halvoagent/machine-facts.conf";
const std::string kJobFile = std::string("/etc/halvoagent/LaunchDaemons/") + kAgentJobFileName;
const std::string kSettingsFile = std::string("/var/lib/halvoagent/prefs/") + kPrefPaneDomain + ".plist";
constexpr double kWait = 60;

// What a client answered, and how often the authentication agent was asked meanwhile.
struct AnsweredRun {
  Value out;
  int questions = 0;
};

class SecureToolClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    sandbox_ = std::make_unique<HelperSandbox>();
    ASSERT_TRUE(sandbox_->ready()) << sandbox_->error();
    HA_REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(sandbox_->install(HA_AGENT_TOOL, kTemplatePath, 0, 0755));
    ASSERT_TRUE(sandbox_->install(HA_AGENT_TOOL, kToolPath, 0, 04555));
    ASSERT_TRUE(sandbox_->install(HA_SETTINGS_CLIENT, kClientPath, 0, 0755));
    ASSERT_EQ(chmod(work_.path().c_str(), 0777), 0);
  }

  void TearDown() override {
    for (const char* program : {kSupervisorPath, kAgentPath})
      for (pid_t pid : processesRunning(program)) ::kill(pid, SIGKILL);
  }

  // The agent, its supervisor and job file as the package installs them (no systemd), and
  // machine facts of its own for the accounts' seed.
  void installAgentJob() {
    ASSERT_TRUE(sandbox_->install(HA_SUPERVISOR, kSupervisorPath, 0, 0755));
    ASSERT_TRUE(sandbox_->install(kAgentBinary, kAgentPath, 0, 0755));
    ASSERT_TRUE(sandbox_->install(std::string(HA_SOURCE_DIR) + "/packaging/com.velltechnologies.halvoagent.plist",
                                  kJobFile, 0, 0644));
    fs::remove_all("/run/systemd/system");
    fs::create_directories("/etc/halvoagent");
    std::ofstream(kFactsFile) << "credential_seed_lead=OtherLead\ncredential_seed_middle=OtherMiddle\n";
    ASSERT_EQ(chmod(kFactsFile, 0644), 0);
  }

  // Starts the client as the sandbox's user; with `go`, it waits there before its second step.
  std::optional<pid_t> startClient(const std::vector<std::string>& args, bool withGo) {
    fs::remove(out());
    fs::remove(go());
    fs::remove(go() + ".waiting");
    if (withGo && (mkfifo(go().c_str(), 0666) != 0 || chmod(go().c_str(), 0666) != 0)) return std::nullopt;
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kSandboxUser),
                                     "--regid=" + std::to_string(kSandboxUser), "--clear-groups", kClientPath,
                                     out(), withGo ? go() : "-"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = spawnProcess(argv);
    if (!pid) return pid;
    // Until it runs the client, the process is setpriv.
    while (fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe") != kClientPath)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pid;
  }

  Value finishClient(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client status " << status;
    return readPropertyListFile(out()).value_or(Value::dictionary());
  }

  Value runClient(const std::vector<std::string>& args) {
    auto pid = startClient(args, false);
    return pid ? finishClient(*pid) : Value::dictionary();
  }

  // True once the client has done everything before its wait for `go`.
  bool clientWaits() {
    return waitUntil([&] { return fs::exists(go() + ".waiting"); }, kWait);
  }
  void sendGo() { std::ofstream(go()) << "g"; }

  std::string taskFile(const Value& task) {
    std::string path = (work_.path() / "task.plist").string();
    EXPECT_TRUE(writePropertyListFile(path, task, PlistFormat::XML));
    chmod(path.c_str(), 0644);
    return path;
  }

  // `times` tasks with an administrator's authentication each time polkit is asked
  // (nothing kept), answered as `mode` says by a test agent registered for the client.
  AnsweredRun runAnswered(const char* mode, int times);

  // The settings window over the installed tool, offscreen: commands on its standard input,
  // its report lines in a file.
  struct Window {
    pid_t pid = -1;
    int commands = -1;
    std::string log;
    void command(const std::string& line) const {
      std::string text = line + "\n";
      ASSERT_EQ(write(commands, text.data(), text.size()), ssize_t(text.size()));
    }
    std::string lastReport() const {
      std::ifstream f(log);
      std::string line, last;
      while (std::getline(f, line))
        if (line.rfind("tab=", 0) == 0) last = line;
      return last;
    }
    bool shows(const std::string& part) const {
      return waitUntil([&] { return lastReport().find(part) != std::string::npos; }, kWait);
    }
    void end() {
      close(commands);
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  };
  // Unlocks the window, types a login and a fixed port, and turns the agent on.
  void unlockTypeLoginAndStart(const Window& window, const std::string& user, const std::string& password,
                               uint16_t port) {
    ASSERT_TRUE(window.shows("tab=About")) << readTextFile(window.log);
    window.command("unlock");
    ASSERT_TRUE(window.shows("locked=0")) << readTextFile(window.log);
    window.command("type _agentNameField HalvoAgent@sandbox");
    window.command("select _portTypePopup 1");
    window.command("type _portField " + std::to_string(port));
    window.command("type _userNameField " + user);
    window.command("type _passwordField " + password);
    ASSERT_TRUE(window.shows("switch=0/1")) << readTextFile(window.log);
    window.command("switch 1");
    ASSERT_TRUE(window.shows("instruction=HalvoAgent is on.")) << readTextFile(window.log);
  }
  Window startWindow() {
    constexpr const char* kWindowPath = "/usr/lib/halvoagent-test/settings-window";
    Window w;
    EXPECT_TRUE(sandbox_->install(HA_SETTINGS_WINDOW, kWindowPath, 0, 0755));
    fs::create_directories(work_.path() / "prefs");
    EXPECT_EQ(chmod((work_.path() / "prefs").c_str(), 0777), 0);
    w.log = (work_.path() / "window.log").string();
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return w;
    // As root: only root may see which mount namespace a root process is in, and the window
    // must tell this sandbox's agent from the agents of other tests on the machine.
    std::vector<std::string> args = {kWindowPath, (work_.path() / "prefs").string(),
                                     std::string(HA_SOURCE_DIR) + "/resources/settings", "tool"};
    std::vector<std::string> envs = {"QT_QPA_PLATFORM=offscreen", "HOME=" + work_.path().string(),
                                     "XDG_RUNTIME_DIR=" + work_.path().string(), "LANG=C.UTF-8", "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    w.pid = fork();
    if (w.pid == 0) {
      dup2(in[0], 0);
      int out = open(w.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    w.commands = in[1];
    return w;
  }

  std::string out() const { return (work_.path() / "out.plist").string(); }
  std::string go() const { return (work_.path() / "go").string(); }

  TempDir work_;
  std::unique_ptr<HelperSandbox> sandbox_;
};

int number(const Value& out, const char* key) {
  const Value* v = out.find(key);
  return v ? v->intValue() : -1;
}

Value readTask(const std::string& applicationID) {
  Value task = Value::dictionary();
  task.set(kHelperTaskKey, Value(int32_t(5)));
  task.set(kHelperPrefKeyKey, Value(std::string(prefkey::kPort)));
  task.set(kHelperApplicationIDKey, Value(applicationID));
  task.set(kHelperUserNameKey, Value(std::string(kPreferencesAnyUser)));
  task.set(kHelperHostNameKey, Value(std::string(kPreferencesCurrentHost)));
  return task;
}

TEST_F(SecureToolClient, ARefusedUnlockAnswersDeniedWithoutRunningTheTool) {
  PolkitService polkit(polkitRulesAnswering("NO"));
  ASSERT_TRUE(polkit.ready()) << polkit.error();
  Value refused = runClient({"perform", taskFile(readTask(kPrefPaneDomain))});
  ASSERT_NE(refused.find("reply"), nullptr);
  EXPECT_FALSE(refused.find("wasAuthorized")->boolValue());
  EXPECT_EQ(MoreSecGetErrorFromResponse(refused.find("reply")), kHelperAuthorizationDenied);
  EXPECT_EQ(number(refused, "toolLookups"), 0);
}

AnsweredRun SecureToolClient::runAnswered(const char* mode, int times) {
  AnsweredRun run;
  PolkitService polkit(polkitRulesAnswering("AUTH_ADMIN") +
                       "polkit.addAdminRule(function(action, subject) { return [\"unix-user:0\"]; });\n");
  EXPECT_TRUE(polkit.ready()) << polkit.error();
  auto client = startClient({"perform", taskFile(readTask(kPrefPaneDomain)), std::to_string(times)}, true);
  if (!client) return run;
  std::string ready = (work_.path() / "ready").string(), count = (work_.path() / "count").string();
  auto agent = spawnProcess({HA_TEST_AUTH_AGENT, mode, std::to_string(*client), ready, count});
  EXPECT_TRUE(agent);
  EXPECT_TRUE(waitUntil([&] { return fs::exists(ready); }, kWait)) << "the authentication agent did not register";
  sendGo();
  run.out = finishClient(*client);
  if (agent) {
    kill(*agent, SIGTERM);
    waitpid(*agent, nullptr, 0);
  }
  std::ifstream in(count);
  for (std::string line; std::getline(in, line);) ++run.questions;
  return run;
}

TEST_F(SecureToolClient, ADismissedUnlockAnswersCancelledWithoutRunningTheTool) {
  AnsweredRun run = runAnswered("cancel", 1);
  ASSERT_NE(run.out.find("reply"), nullptr);
  EXPECT_EQ(MoreSecGetErrorFromResponse(run.out.find("reply")), kHelperAuthorizationCanceled);
  EXPECT_EQ(number(run.out, "toolLookups"), 0);
  EXPECT_EQ(run.questions, 1);
}

TEST_F(SecureToolClient, AnUnlockedClientDoesNotAskForTheRightAgain) {
  AnsweredRun run = runAnswered("authenticate", 2);
  ASSERT_NE(run.out.find("reply"), nullptr);
  EXPECT_EQ(run.out.find("reply")->find(kHelperReturnStringKey)->stringValue(), kHelperTaskSuccessful);
  EXPECT_EQ(number(run.out, "didAuthorize"), 1);
  // The unlock, then the tool's own check of each run: no second unlock.
  EXPECT_EQ(run.questions, 3);
}

TEST_F(SecureToolClient, AnUnlockedClientRunsTheToolAndValidatesFirst) {
  PolkitService polkit(polkitRulesAnswering("YES"));
  ASSERT_TRUE(polkit.ready()) << polkit.error();
  Value served = runClient({"perform", taskFile(readTask(kPrefPaneDomain))});
  ASSERT_NE(served.find("reply"), nullptr);
  EXPECT_TRUE(served.find("wasAuthorized")->boolValue());
  EXPECT_EQ(served.find("reply")->find(kHelperReturnStringKey)->stringValue(), kHelperTaskSuccessful);
  // The lock was open from its first status: no dialog, and nothing to tell the delegate.
  EXPECT_EQ(number(served, "didAuthorize"), 0);
  EXPECT_EQ(number(served, "toolLookups"), 1);

  // An empty application ID never reaches the tool: nothing is written there either.
  Value write = readTask("");
  write.set(kHelperTaskKey, Value(int32_t(6)));
  write.set(kHelperValueKey, Value(int32_t(1)));
  Value refused = runClient({"perform", taskFile(write)});
  EXPECT_EQ(refused.find("reply")->find(kHelperReturnStringKey)->stringValue(), kHelperErrorMarker);
  // The tool's own refusal would carry its error number (1000).
  EXPECT_EQ(refused.find("reply")->find(kMoreSecErrorNumberKey), nullptr);
  EXPECT_FALSE(fs::exists("/var/lib/halvoagent/prefs/.plist"));
}

TEST_F(SecureToolClient, ANosuidToolFolderBeepsOnceAndAnswersNothing) {
  PolkitService polkit(polkitRulesAnswering("YES"));
  ASSERT_TRUE(polkit.ready()) << polkit.error();
  ASSERT_EQ(mount("tmpfs", "/usr/libexec/halvoagent", "tmpfs", MS_NOSUID, "mode=0755"), 0);
  ASSERT_TRUE(sandbox_->install(HA_AGENT_TOOL, kToolPath, 0, 04555));
  Value out = runClient({"perform", taskFile(readTask(kPrefPaneDomain))});
  umount2("/usr/libexec/halvoagent", MNT_DETACH);
  EXPECT_EQ(out.find("reply"), nullptr);
  EXPECT_EQ(number(out, "beeps"), 1);
}

TEST_F(SecureToolClient, ARuleTurnedNoLocksAtTheNextStatusUpdate) {
  PolkitService polkit(polkitRulesAnswering("YES"));
  ASSERT_TRUE(polkit.ready()) << polkit.error();
  auto client = startClient({"update-status"}, true);
  ASSERT_TRUE(client);
  // Let the client see the lock open, then take the right away.
  ASSERT_TRUE(clientWaits());
  polkit.stopAuthority();
  PolkitService refusing(polkitRulesAnswering("NO"));
  ASSERT_TRUE(refusing.ready()) << refusing.error();
  sendGo();
  Value out = finishClient(*client);
  EXPECT_TRUE(out.find("unlockedAtStart")->boolValue());
  EXPECT_FALSE(out.find("unlockedAtEnd")->boolValue());
  EXPECT_EQ(number(out, "didDeauthorize"), 1);
}

// The user's store seals the login with the words of a readable machine-facts file, as root
// does; the agent started by root then lets a client log in with it.
TEST_F(SecureToolClient, ALoginStoredByAUserLetsAClientLogInToTheAgent) {
  ASSERT_TRUE(sandbox_->install(HA_TEST_CALLER, kCallerPath, 0, 0755));
  installAgentJob();
  PolkitService polkit(polkitRulesAnswering("YES"));
  ASSERT_TRUE(polkit.ready()) << polkit.error();

  const std::string user = "Zoë", password = "pässwörd 42";
  const uint16_t port = freePort();
  Value stored = runClient({"store-login", user, password, std::to_string(port)});
  EXPECT_EQ(stored.find("userName")->stringValue(), user);
  EXPECT_EQ(number(stored, "port"), port);
  EXPECT_EQ(number(stored, "alerts"), 0);

  Value load = Value::dictionary();
  load.set(kHelperTaskKey, Value(int32_t(1)));
  load.set(kHelperFolderKey, Value(int32_t(3)));
  load.set(kHelperOptionKeyDownKey, Value::boolean(false));
  load.set(kHelperFilenameKey, Value(std::string(kAgentJobFileName)));
  CallerRun loaded = runToolCaller(kCallerPath, kToolPath, load, false, work_.path());
  ASSERT_TRUE(loaded.ok);
  const std::string portFile = SystemPaths::get(SystemPath::SupportDir) + "/.ha_running_port";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(portFile); }, kWait)) << "the agent does not listen";
  ProtocolClient client(referenceSeed(password, user));
  EXPECT_EQ(referenceLogIn(client, port, user, password, kWait), 0);
}

// The settings window, offscreen, over the installed tool: typed fields
// and the switch start the agent under the supervisor; a client logs in with the typed login;
// the switch off asks about that session, and going on ends it.
TEST_F(SecureToolClient, TheWindowsSwitchStartsTheAgentWithTheTypedLoginAndStopsItAfterTheSheet) {
  installAgentJob();
  PolkitService polkit(polkitRulesAnswering("YES"));
  ASSERT_TRUE(polkit.ready()) << polkit.error();
  Window window = startWindow();
  ASSERT_GT(window.pid, 0);
  const std::string& log = window.log;
  auto command = [&](const std::string& line) { window.command(line); };
  auto shows = [&](const std::string& part) { return window.shows(part); };
  auto endWindow = [&] { window.end(); };

  const std::string user = "Zoë", password = "pässwörd 42";
  const uint16_t port = freePort();
  ASSERT_NO_FATAL_FAILURE(unlockTypeLoginAndStart(window, user, password, port));
  ASSERT_FALSE(processesRunning(kSupervisorPath).empty()) << "the supervisor does not run";

  ProtocolClient client(referenceSeed(password, user));
  EXPECT_EQ(referenceLogIn(client, port, user, password, kWait), 0);
  ASSERT_TRUE(shows("Active connections: 1")) << readTextFile(log);

  command("switch 0");
  ASSERT_TRUE(shows("sheet=Clients are connected to HalvoAgent.")) << readTextFile(log);
  command("press Stop Anyway");
  // (The client's socket still holds the port: the start check now calls it taken.)
  EXPECT_TRUE(shows("switch=0/0")) << readTextFile(log);
  EXPECT_TRUE(waitUntil([&] { return processesRunning(kAgentPath).empty(); }, kWait));
  EXPECT_TRUE(client.peerClosed(kWait)) << "the session outlived the agent";
  ProtocolClient again;
  EXPECT_FALSE(again.connect("127.0.0.1", port, 2)) << "the agent still listens";
  endWindow();
}

// The whitelist chosen in the window, over the installed tool, limits the volumes the
// agent lists once it starts again: before, both images; after, only the chosen one.
TEST_F(SecureToolClient, AWhitelistPickedInTheWindowLimitsTheAgentsVolumeListAfterARestart) {
  installAgentJob();
  PolkitService polkit(polkitRulesAnswering("YES"));
  ASSERT_TRUE(polkit.ready()) << polkit.error();
  LoopVolume ext4("ext4"), xfs("xfs");
  ASSERT_TRUE(ext4.ready() && xfs.ready());
  Window window = startWindow();
  ASSERT_GT(window.pid, 0);
  const std::string& log = window.log;
  auto command = [&](const std::string& line) { window.command(line); };
  auto shows = [&](const std::string& part) { return window.shows(part); };
  auto lastReport = [&] { return window.lastReport(); };
  const std::string user = "Zoë", password = "pässwörd 42";
  uint16_t port = freePort();
  // The volumes a logged-in client is told of (1112).
  auto listedVolumes = [&] {
    ProtocolClient client(referenceSeed(password, user));
    std::vector<std::string> paths;
    // Once the agent listens on this port.
    const std::string portFile = SystemPaths::get(SystemPath::SupportDir) + "/.ha_running_port";
    EXPECT_TRUE(waitUntil([&] { return readTextFile(portFile).starts_with(std::to_string(port)); }, kWait));
    EXPECT_EQ(referenceLogIn(client, port, user, password, kWait), 0);
    auto [listed, code] = askAgent(client, 1112, Value());
    EXPECT_EQ(code, 0);
    if (listed.isArray())
      for (const Value& v : listed.arrayValue()) paths.push_back(v.stringValue());
    client.call(agentRequest(FourCC("LOGO")));
    return paths;
  };
  auto holds = [](const std::vector<std::string>& paths, const fs::path& p) {
    return std::find(paths.begin(), paths.end(), p.string()) != paths.end();
  };

  ASSERT_NO_FATAL_FAILURE(unlockTypeLoginAndStart(window, user, password, port));
  const std::vector<std::string> before = listedVolumes();
  EXPECT_TRUE(holds(before, ext4.mountPoint()) && holds(before, xfs.mountPoint())) << ::testing::PrintToString(before);

  // Stopped, the whitelist switched on and one image picked. The client has logged out, but
  // the agent may still count its session when the switch asks, and the window's status line
  // may be older than the login: the sheet that asks about sessions is answered if it comes.
  command("switch 0");
  ASSERT_TRUE(waitUntil([&] {
    const std::string last = lastReport();
    return last.find("status=HalvoAgent is not running.") != std::string::npos ||
           last.find("sheet=Clients are connected to HalvoAgent.") != std::string::npos;
  }, kWait)) << readTextFile(log);
  if (lastReport().find("sheet=Clients are connected to HalvoAgent.") != std::string::npos)
    command("press Stop Anyway");
  ASSERT_TRUE(shows("status=HalvoAgent is not running.")) << readTextFile(log);
  ASSERT_TRUE(waitUntil([&] { return lastReport().find("instruction=Stopping") == std::string::npos; }, kWait));
  ASSERT_TRUE(waitUntil([&] { return processesRunning(kAgentPath).empty(); }, kWait));
  // The settings may be changed once the window has seen the agent go (its check box open).
  ASSERT_TRUE(waitUntil([&] { return lastReport().find("whitelistCheck=1") != std::string::npos; }, kWait))
      << readTextFile(log);
  // The ended sessions still hold the old port for a while: the agent comes back on another.
  port = freePort();
  command("type _portField " + std::to_string(port));
  command("check _volumeWhitelistCheckbox 1");
  ASSERT_TRUE(shows("whitelist=- warn=1")) << readTextFile(log);
  EXPECT_TRUE(shows("switch=0/1")) << readTextFile(log);
  command("click _volumeWhitelistAddButton");
  ASSERT_TRUE(waitUntil([&] {
    const std::string last = lastReport();
    return last.find("picker=") != std::string::npos && last.find("picker=-") == std::string::npos;
  }, kWait)) << readTextFile(log);
  command("pick " + ext4.mountPoint().string());
  ASSERT_TRUE(shows("whitelist=" + ext4.mountPoint().string() + " warn=0 picker=-")) << readTextFile(log);

  command("switch 1");
  ASSERT_TRUE(shows("instruction=HalvoAgent is on.")) << readTextFile(log);
  EXPECT_EQ(listedVolumes(), std::vector<std::string>{ext4.mountPoint().string()});
  window.end();
}

TEST_F(SecureToolClient, AnUnreadableMachineFactsFileStopsAccountWritesWithTheAlert) {
  fs::create_directories("/etc/halvoagent");
  std::ofstream(kFactsFile) << "credential_seed_lead=OtherLead\n";
  ASSERT_EQ(chmod(kFactsFile, 0600), 0);
  PolkitService polkit(polkitRulesAnswering("YES"));
  ASSERT_TRUE(polkit.ready()) << polkit.error();
  Value stored = runClient({"store-login", "olga", "a long passphrase", "5000"});
  EXPECT_EQ(number(stored, "alerts"), 2);  // the name, then the password
  PreferenceDomain settings(kPrefPaneDomain);
  EXPECT_FALSE(settings.copyValue(prefkey::kStatistics));
  EXPECT_FALSE(settings.copyValue(prefkey::kUserNameDecoy));
  EXPECT_EQ(settings.numberValue(prefkey::kPort)->intValue(), 5000);
}

}  // namespace
}  // namespace ha::test
