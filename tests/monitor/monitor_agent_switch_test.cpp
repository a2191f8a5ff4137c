// labels: unit
// The monitor's agent switch over a stand-in for the helper tool: settings served from a
// preference domain in a temporary folder, and the agent's job answered by a scripted
// agent that appears or goes away some (virtual) seconds after the tool's request. Ports
// are taken by real Python listeners.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "../agent/agent_process.h"
#include "agent/settings/preference_keys.h"
#include "base/console_log.h"
#include "helper/helper_request.h"
#include "monitor/agent_switch.h"
#include "pane/fake_tool.h"
#include "platform/port_in_use.h"
#include "platform/process_spawn.h"
#include "platform/run_loop.h"
#include "support/temp_dir.h"

namespace ha {
namespace {

using test::FakeTool;
using test::TempDir;

const MachineIdentity kMachine{"0A1B2C3D4E5F", "4C4C4544003A"};
const MachineIdentity kOtherMachine{"665544332211", "OTHER-SERIAL"};

// The tool as the switch sees it: the settings through FakeTool, the agent's job by script.
class ScriptedTool : public SecureToolRunner {
 public:
  explicit ScriptedTool(std::string folder) : settings(std::move(folder)) {}

  std::optional<Value> performCommandAuthenticated(const Value& task, bool view) override {
    const int64_t number = task.find(kHelperTaskKey)->intValue();
    if (number != 1 && number != 2) return settings.performCommandAuthenticated(task, view);
    jobRequests.push_back(task);
    if (settings.mode == FakeTool::Mode::Deny) return settings.performCommandAuthenticated(task, view);
    // The agent changes this long after the request (never when negative).
    double after = number == 1 ? startsAfter : stopsAfter;
    if (after >= 0) changeAt = clock + after, changeTo = number == 1;
    Value reply = Value::dictionary();
    reply.set(kHelperReturnStringKey, Value(kHelperTaskSuccessful));
    return reply;
  }

  bool agentRuns() {
    if (changeAt && clock >= *changeAt) running = changeTo, changeAt.reset();
    return running;
  }

  FakeTool settings;
  std::vector<Value> jobRequests;
  bool running = false;
  double clock = 100;
  double startsAfter = 0.5, stopsAfter = 0.1;
  std::optional<double> changeAt;
  bool changeTo = false;
};

PaneSettingsStore::Options storeOptions(const MachineIdentity& machine, std::function<void()> beep = nullptr) {
  PaneSettingsStore::Options o;
  o.beep = std::move(beep);
  o.machine = [machine] { return machine; };
  o.seedWords = [] { return std::optional(CredentialSeedWords::builtIn()); };
  o.computerName = [] { return std::optional<std::string>("box"); };
  o.hostAddresses = [] { return std::vector<std::string>{}; };
  o.makeGUID = [] { return std::string("GUID"); };
  o.random = [] { return 7u; };
  return o;
}

// The monitor's main loop, virtual: what the switch hands to the tool's thread, to a timer or
// to the user runs when the loop turns, in the order of its (virtual) time.
struct VirtualLoop {
  double& clock;
  std::multimap<double, std::function<void()>> due;
  void at(double when, std::function<void()> fn) { due.emplace(when, std::move(fn)); }
  // Turns until nothing is left, or until `stop` says so before a step.
  void run(const std::function<bool()>& stop = nullptr) {
    while (!due.empty() && !(stop && stop())) {
      auto next = due.begin();
      clock = std::max(clock, next->first);
      std::function<void()> fn = std::move(next->second);
      due.erase(next);
      fn();
    }
  }
};

struct SwitchFixture {
  TempDir folder;
  ScriptedTool tool{folder.path().string()};
  // The program gives the store and the switch the same beep.
  PaneSettingsStore store{tool, storeOptions(kMachine, [this] { calls.push_back("beep"); })};
  std::vector<std::string> calls;  // what the user saw or heard, in order
  std::vector<bool> announced;
  bool continueChosen = true;
  int32_t sessions = 0;
  std::string logFile = (folder.path() / "console.log").string();
  std::vector<std::pair<int32_t, bool>> probes;  // each port the switch asked about, and the answer
  VirtualLoop loop{tool.clock};
  size_t toolRuns = 0;  // the steps handed to the tool's thread
  std::vector<std::string> progress;  // the item's state each time it changed
  MonitorAgentSwitch agentSwitch{store, hooks()};

  SwitchFixture() { redirectConsoleLoggingToPath(logFile); }
  ~SwitchFixture() { redirectConsoleLoggingToPath(std::nullopt); }

  MonitorAgentSwitch::Hooks hooks() {
    MonitorAgentSwitch::Hooks h;
    h.agentRuns = [this] { return tool.agentRuns(); };
    h.portInUse = [this](int32_t port) {
      const bool used = portInUse(port);
      probes.emplace_back(port, used);
      return used;
    };
    h.offThread = [this](std::function<void()> work, std::function<void()> then) {
      ++toolRuns;
      loop.at(tool.clock, [work, then] {
        work();
        then();
      });
    };
    h.after = [this](double s, std::function<void()> fn) { loop.at(tool.clock + s, std::move(fn)); };
    h.now = [this] { return tool.clock; };
    h.activeSessionCount = [this] { return sessions; };
    h.confirm = [this](const std::string& message, const std::string& informative, const std::string& goOn,
                       const std::string& cancel, std::function<void(bool)> chosen) {
      calls.push_back("confirm " + message + " / " + informative + " [" + goOn + "|" + cancel + "]");
      loop.at(tool.clock, [this, chosen] { chosen(continueChosen); });
    };
    h.alert = [this](const std::string& title, const std::string& message, std::function<void()> closed) {
      calls.push_back("alert " + title + " / " + message);
      loop.at(tool.clock, closed);
    };
    h.setItemTitle = [this](const std::string& title) { calls.push_back("title " + title); };
    h.progressChanged = [this] {
      const auto job = agentSwitch.inProgress();
      progress.push_back(!job ? "idle" : *job == AgentJobAction::Load ? "starting" : "stopping");
    };
    h.announce = [this](bool running) { announced.push_back(running); };
    h.beep = [this] { calls.push_back("beep"); };
    h.authorize = [this] { calls.push_back("authorize"); };
    h.deauthorize = [this] { calls.push_back("deauthorize"); };
    h.text = [](const std::string& key) { return key == "ACTIVE_SESSIONS_MSG" ? std::string("%@ sessions") : key; };
    return h;
  }

  // The menu's item chosen, then the loop turned until the toggle has ended.
  void toggle() {
    agentSwitch.toggleStartStop();
    loop.run();
    EXPECT_FALSE(agentSwitch.busy());
  }

  void configure(const std::string& name, const std::string& user, const std::string& password) {
    store.setPreferenceAgentName(name);
    store.setPreferenceUserName(user);
    store.setPreferencePassword(password, user);
  }
  std::optional<Value> stored(const std::string& key) {
    return PreferenceDomain(kPrefPaneDomain, folder.path().string()).copyValue(key);
  }
  std::string log() {
    std::ifstream in(logFile);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// A Python listener on `address` and a port the system chose for it, ended with the object.
// The listener binds port 0 and tells its port once it listens, so the port is never free
// between its choice and its use: another process cannot take it first, and no probe of
// ours can hold it at the moment the listener binds.
struct PythonListener {
  uint16_t port = 0;
  pid_t pid = -1;
  explicit PythonListener(const std::string& address) {
    std::string family = address.find(':') != std::string::npos ? "AF_INET6" : "AF_INET";
    SpawnOptions options;
    options.pipeOutput = true;
    auto started = spawnChild({"/usr/bin/python3", "-c",
                               "import socket,sys,time\n"
                               "s=socket.socket(socket." + family + ")\n"
                               "s.bind(('" + address + "',0))\n"
                               "s.listen()\n"
                               "print(s.getsockname()[1],flush=True)\n"
                               "time.sleep(60)\n"},
                              options);
    if (!started) return;
    pid = started->pid;
    port = uint16_t(std::stoi("0" + firstLine(started->output.get())));
    EXPECT_NE(port, 0) << address;
  }
  ~PythonListener() {
    if (pid < 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // What the child prints up to its first newline; it ends the output by exiting.
  static std::string firstLine(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
};

TEST(MonitorAgentSwitch, AStartNeedsANameAnAccountAndAFreeFixedPort) {
  PythonListener onIPv4("0.0.0.0"), onIPv6("::");
  struct Case {
    const char* what;
    std::optional<int32_t> portType, port;
    std::string name, user, password;
    bool okay;
    bool freePort = false;  // the port: one free when the case starts
    bool dynamicDNSWithoutHostName = false;
  } cases[] = {
      {"automatic type, port 0", 0, 0, "agent", "user", "secret", true},
      {"fixed type, port 0", 1, 0, "agent", "user", "secret", false},
      {"fixed type, free port", 1, std::nullopt, "agent", "user", "secret", true, true},
      {"no type, a port: fixed", std::nullopt, int32_t(onIPv4.port), "agent", "user", "secret", false},
      {"fixed, taken on 0.0.0.0", 1, int32_t(onIPv4.port), "agent", "user", "secret", false},
      {"fixed, taken on [::]", 1, int32_t(onIPv6.port), "agent", "user", "secret", false},
      {"automatic, a taken port does not count", 0, int32_t(onIPv4.port), "agent", "user", "secret", true},
      {"empty name", 0, 0, "", "user", "secret", false},
      {"empty user name", 0, 0, "agent", "", "secret", false},
      {"empty password", 0, 0, "agent", "user", "", false},
      // The settings window's rule: dynamic DNS on needs its account and host name.
      {"dynamic DNS on without a host name", 0, 0, "agent", "user", "secret", false, false, true},
  };
  for (const auto& c : cases) {
    // Another process may take a free port between its choice and the switch's probe; a
    // probe that found exactly that port taken says so, and the case takes another port.
    for (int attempt = 1;; ++attempt) {
      SwitchFixture f;
      const std::optional<int32_t> port = c.freePort ? std::optional<int32_t>(test::freePort()) : c.port;
      if (c.portType) f.store.setPreferencePortType(uint16_t(*c.portType));
      if (port) f.store.setPreferencePort(uint16_t(*port));
      f.configure(c.name, c.user, c.password);
      if (c.dynamicDNSWithoutHostName) {
        f.store.setPreferenceUseDynamicDNS(true);
        f.store.setPreferenceDynamicDNSUserName("user");
        f.store.setPreferenceDynamicDNSPassword("dns secret", "user");
      }
      f.tool.settings.requests.clear();
      const bool okay = f.agentSwitch.okayToStartAgent();
      EXPECT_EQ(f.tool.settings.reads(), 1u) << c.what << ": the settings in one tool run";
      const bool takenMeanwhile = c.freePort && f.probes == std::vector{std::pair{*port, true}};
      if (takenMeanwhile && attempt < 5) continue;
      EXPECT_EQ(okay, c.okay) << c.what;
      break;
    }
  }
  // Nothing stored at all: the default name the settings application shows does not count.
  SwitchFixture empty;
  EXPECT_EQ(storedAgentStartSettings(empty.store).agentName, "");
  EXPECT_FALSE(empty.agentSwitch.okayToStartAgent());
  // A record sealed for another machine does not open here.
  SwitchFixture moved;
  PaneSettingsStore elsewhere(moved.tool, storeOptions(kOtherMachine));
  elsewhere.setPreferenceAgentName("agent");
  elsewhere.setPreferenceUserName("user");
  elsewhere.setPreferencePassword("secret", "user");
  EXPECT_EQ(elsewhere.preferenceUserName(), "user");
  EXPECT_EQ(storedAgentStartSettings(moved.store).userName, "");
  EXPECT_FALSE(moved.agentSwitch.okayToStartAgent());
}

TEST(MonitorAgentSwitch, StartAndStopRecordTheStateAndAnnounceIt) {
  SwitchFixture f;
  f.configure("agent", "user", "secret");
  f.toggle();
  ASSERT_EQ(f.tool.jobRequests.size(), 1u);
  const Value& load = f.tool.jobRequests[0];
  EXPECT_EQ(load.find(kHelperTaskKey)->intValue(), 1);
  EXPECT_EQ(load.find(kHelperFolderKey)->intValue(), 3);
  EXPECT_EQ(load.find(kHelperFilenameKey)->stringValue(), "com.velltechnologies.HalvoAgentRemote.plist");
  EXPECT_FALSE(load.find(kHelperOptionKeyDownKey)->boolValue());
  EXPECT_EQ(f.calls, (std::vector<std::string>{"authorize", "title STOP_AGENT", "deauthorize"}));
  EXPECT_EQ(f.stored(prefkey::kAgentStatus), Value::boolean(true));
  EXPECT_EQ(f.announced, std::vector<bool>{true});
  EXPECT_EQ(f.progress, (std::vector<std::string>{"starting", "idle"}));

  f.calls.clear();
  const double stopAsked = f.tool.clock;
  f.toggle();
  ASSERT_EQ(f.tool.jobRequests.size(), 2u);
  EXPECT_EQ(f.tool.jobRequests[1].find(kHelperTaskKey)->intValue(), 2);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"authorize", "title START_AGENT", "deauthorize"}));
  EXPECT_GE(f.tool.clock - stopAsked, 0.1 + 1.0) << "a stop that succeeded waits a second more";
  EXPECT_EQ(f.progress, (std::vector<std::string>{"starting", "idle", "stopping", "idle"}));
  EXPECT_EQ(f.stored(prefkey::kAgentStatus), Value::boolean(false));
  EXPECT_EQ(f.announced, (std::vector<bool>{true, false}));
}

// While a toggle is under way the menu's item may be chosen again (and the heartbeat goes
// on): nothing calls back into the toggle, and the second choice is ignored.
TEST(MonitorAgentSwitch, AToggleAskedForWhileOneIsUnderWayIsIgnored) {
  SwitchFixture f;
  f.configure("agent", "user", "secret");
  f.tool.startsAfter = 2;
  f.agentSwitch.toggleStartStop();
  // The tool's runs and the first looks at the process list, then the item again.
  f.loop.run([&] { return f.tool.clock >= 101; });
  ASSERT_EQ(f.agentSwitch.inProgress(), AgentJobAction::Load);
  f.agentSwitch.toggleStartStop();
  f.loop.run();
  EXPECT_EQ(f.tool.jobRequests.size(), 1u);
  EXPECT_EQ(f.announced, std::vector<bool>{true});
  EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "authorize"), 1);
  // Done, it answers again.
  f.toggle();
  EXPECT_EQ(f.tool.jobRequests.size(), 2u);
  EXPECT_EQ(f.announced, (std::vector<bool>{true, false}));
}

// The monitor ends while a start waits for the agent: nothing of the toggle follows, not the
// item's title, the recorded state, the notification, an alert nor the lock's closing.
TEST(MonitorAgentSwitch, AnAbandonedToggleDoesNothingMore) {
  for (double startsAfter : {1.0, -1.0}) {
    SCOPED_TRACE(startsAfter < 0 ? "the agent never appears" : "the agent appears after 1 s");
    SwitchFixture f;
    f.configure("agent", "user", "secret");
    f.tool.startsAfter = startsAfter;
    f.agentSwitch.toggleStartStop();
    f.loop.run([&] { return f.agentSwitch.inProgress().has_value(); });
    ASSERT_EQ(f.tool.jobRequests.size(), 0u) << "the request is on its way";
    f.agentSwitch.abandon();
    const size_t runsBefore = f.toolRuns;
    f.loop.run();
    EXPECT_EQ(f.calls, std::vector<std::string>{"authorize"});
    EXPECT_TRUE(f.announced.empty());
    EXPECT_FALSE(f.stored(prefkey::kAgentStatus));
    EXPECT_EQ(f.toolRuns, runsBefore) << "nothing more was handed to the tool";
    EXPECT_EQ(f.agentSwitch.inProgress(), std::nullopt);
  }
}

// Every start or stop that did not take says so on screen, with what to do (a beep and a
// log line once were all).
TEST(MonitorAgentSwitch, WhatEndsAToggleWithoutAChange) {
  const std::string kStartFailed = "alert AGENT_START_FAILED_TITLE / AGENT_START_STOP_FAILED_MSG";
  const std::string kStopFailed = "alert AGENT_STOP_FAILED_TITLE / AGENT_START_STOP_FAILED_MSG";
  struct Case {
    const char* what;
    bool running;
    bool configured;
    int32_t sessions;
    bool continueChosen;
    double startsAfter, stopsAfter;
    FakeTool::Mode mode;
    size_t jobRequests;
    std::vector<std::string> calls;
    const char* logged;
  } cases[] = {
      {"not configured", false, false, 0, true, 0.5, 0.1, FakeTool::Mode::Serve, 0,
       {"authorize", "alert AGENT_NOT_CONFIGURED_TITLE / AGENT_NOT_CONFIGURED_MSG", "deauthorize"}, nullptr},
      {"the agent never appears", false, true, 0, true, -1, 0.1, FakeTool::Mode::Serve, 1,
       {"authorize", "beep", kStartFailed, "deauthorize"}, "HalvoAgent could not be started!"},
      {"the agent appears after 4 s", false, true, 0, true, 4.5, 0.1, FakeTool::Mode::Serve, 1,
       {"authorize", "beep", kStartFailed, "deauthorize"}, "HalvoAgent could not be started!"},
      {"sessions, cancelled", true, true, 2, false, 0.5, 0.1, FakeTool::Mode::Serve, 0,
       {"authorize", "confirm ACTIVE_SESSIONS_TITLE / 2 sessions [CONTINUE|CANCEL]", "deauthorize"}, nullptr},
      {"the agent outlasts 2 s", true, true, 0, true, 0.5, 2.5, FakeTool::Mode::Serve, 1,
       {"authorize", "beep", kStopFailed, "deauthorize"}, "HalvoAgent could not be stopped!"},
      {"the stop is refused", true, true, 1, true, 0.5, 0.1, FakeTool::Mode::Deny, 1,
       {"authorize", "confirm ACTIVE_SESSIONS_TITLE / ACTIVE_SESSION_MSG [CONTINUE|CANCEL]", "beep", "beep",
        kStopFailed, "deauthorize"},
       "Action could not be performed because authentication failed"},
  };
  for (const auto& c : cases) {
    SwitchFixture f;
    if (c.configured) f.configure("agent", "user", "secret");
    f.tool.running = c.running;
    f.sessions = c.sessions;
    f.continueChosen = c.continueChosen;
    f.tool.startsAfter = c.startsAfter;
    f.tool.stopsAfter = c.stopsAfter;
    f.tool.settings.mode = c.mode;
    const size_t writesBefore = f.tool.settings.writes();
    f.toggle();
    EXPECT_EQ(f.tool.jobRequests.size(), c.jobRequests) << c.what;
    EXPECT_EQ(f.calls, c.calls) << c.what;
    EXPECT_EQ(f.tool.settings.writes(), writesBefore) << c.what;
    EXPECT_FALSE(f.stored(prefkey::kAgentStatus)) << c.what;
    EXPECT_TRUE(f.announced.empty()) << c.what;
    if (c.logged) {
      EXPECT_NE(f.log().find(c.logged), std::string::npos) << c.what << "\n" << f.log();
    }
  }
}

}  // namespace
}  // namespace ha
