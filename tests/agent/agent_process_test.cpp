// labels: integration
// The agent binary's life: exit signals (and the status file they leave), a port already in
// use, and the start after a run that was killed. Runs in a private network namespace, with a private D-Bus.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/plist_description.h"
#include "agent_process.h"
#include "platform/crash_reports.h"
#include "platform/distributed_notifications.h"
#include "platform/run_loop.h"
#include "support/network_namespace.h"
#include "support/private_dbus.h"
#include "support/temp_dir.h"

namespace {

using ha::test::AgentProcess;
using ha::test::AgentRoot;
using Description = std::map<std::string, std::string>;

// The status file as Python's plistlib reads it; empty while it is missing or unreadable.
Description statusOf(const AgentRoot& root) {
  std::string path = root.supportFolder() + "/.ha_running_status";
  if (::access(path.c_str(), R_OK) != 0) return {};
  return ha::test::describePlistFile(path);
}

TEST(AgentProcess, EveryExitSignalShutsDownAndExitsWithOne) {
  HA_REQUIRE_PRIVATE_NETWORK();
  ha::test::PrivateDBus bus;
  ASSERT_TRUE(bus.ok());
  for (int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGTERM, SIGTSTP}) {
    SCOPED_TRACE(signalNumber);
    AgentRoot root(ha::test::freePort());
    AgentProcess agent;
    ASSERT_TRUE(
        ha::test::waitUntil([&] { return root.portFileExists() && statusOf(root)["/runstat"] == "bool True"; }, 10))
        << root.log();
    EXPECT_EQ(ha::test::readTextFile(root.portFile()), std::to_string(root.port()));
    // A broken pipe and a continue signal change nothing: the exit below is still ours.
    ::kill(agent.pid(), SIGPIPE);
    ::kill(agent.pid(), SIGCONT);
    ::kill(agent.pid(), signalNumber);
    auto status = agent.waitForExit(ha::test::kAgentExitWait);
    EXPECT_EQ(ha::test::exitStatus(status), 1) << root.log();
    EXPECT_FALSE(root.portFileExists());
    std::string log = root.log();
    EXPECT_NE(log.find("Exiting due to receiving signal " + std::to_string(signalNumber) + "\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Shutdown complete!"), std::string::npos) << log;
    // The not-running form, and nothing else.
    Description left = statusOf(root);
    EXPECT_EQ(left.size(), 4u);  // the format, the root and its two keys
    EXPECT_EQ(left[""], "dict 2");
    EXPECT_EQ(left["/runstat"], "bool False");
    EXPECT_EQ(left["/debuggingSerialNum"].rfind("float ", 0), 0u);
  }
}

// A second agent (one started by hand, or "HalvoAgentRemote --help") once listened beside the
// first or failed on its port, and on its way out deleted the first one's port file and
// wrote "not running" over its status.
TEST(AgentProcess, ASecondStartLeavesTheRunningAgentAndItsFilesAlone) {
  HA_REQUIRE_PRIVATE_NETWORK();
  ha::test::PrivateDBus bus;
  ASSERT_TRUE(bus.ok());
  AgentRoot root(ha::test::freePort());
  AgentProcess first;
  ASSERT_TRUE(
      ha::test::waitUntil([&] { return root.portFileExists() && statusOf(root)["/runstat"] == "bool True"; }, 10))
      << root.log();
  struct Case {
    std::vector<std::string> arguments;
    int status;
  } cases[] = {
      {{"--help"}, 0}, {{"--foreground", "--version"}, 0}, {{}, 1}, {{"--foreground"}, 1}, {{"--port=1"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "no arguments" : c.arguments.back());
    AgentProcess second({}, c.arguments);
    EXPECT_EQ(ha::test::exitStatus(second.waitForExit(ha::test::kAgentExitWait)), c.status);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(ha::test::readTextFile(root.portFile()), std::to_string(root.port()));
    EXPECT_EQ(statusOf(root)["/runstat"], "bool True");
    EXPECT_EQ(root.countInLog("Init."), 1) << root.log();
  }
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(ha::test::exitStatus(first.waitForExit(ha::test::kAgentExitWait)), 1);
}

// The listening sockets on `port`, as "<table> <local address in hex>" from /proc/net.
std::vector<std::string> listenersOn(uint16_t port) {
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", unsigned(port));
  std::vector<std::string> found;
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream lines(ha::test::readTextFile(std::string("/proc/net/") + table));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.find(':');
      if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == portHex)
        found.push_back(std::string(table) + " " + local.substr(0, colon));
    }
  }
  return found;
}

// `make run` starts the agent with --loopback: the machine's files as root, for this
// machine's clients only.
TEST(AgentProcess, WithLoopbackItListensOnLocalhostAlone) {
  HA_REQUIRE_PRIVATE_NETWORK();
  ha::test::PrivateDBus bus;
  ASSERT_TRUE(bus.ok());
  for (bool loopback : {false, true}) {
    SCOPED_TRACE(loopback);
    AgentRoot root(ha::test::freePort());
    AgentProcess agent({}, loopback ? std::vector<std::string>{"--loopback"} : std::vector<std::string>{});
    ASSERT_TRUE(ha::test::waitUntil([&] { return root.portFileExists(); }, 30)) << root.log();
    const std::vector<std::string> expected = {loopback ? "tcp 0100007F" : "tcp6 00000000000000000000000000000000"};
    EXPECT_EQ(listenersOn(root.port()), expected);
    ::kill(agent.pid(), SIGTERM);
    EXPECT_EQ(ha::test::exitStatus(agent.waitForExit(ha::test::kAgentExitWait)), 1);
  }
}

// systemd's notification socket (Type=notify): "READY=1" once the agent listens, nothing
// from an agent that cannot, so that its end counts as a failed start.
TEST(AgentProcess, TellsItsServiceManagerOnceItListens) {
  HA_REQUIRE_PRIVATE_NETWORK();
  ha::test::PrivateDBus bus;
  ASSERT_TRUE(bus.ok());
  ha::test::TempDir dir;
  const std::string socketPath = (dir / "notify").string();
  int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
  auto message = [&] {
    char text[512];
    ssize_t n = ::recv(notify, text, sizeof text, 0);
    return n > 0 ? std::string(text, size_t(n)) : std::string();
  };

  AgentRoot root(ha::test::freePort());
  AgentProcess agent;
  std::string ready;
  EXPECT_TRUE(ha::test::waitUntil([&] { return !(ready = message()).empty(); }, 30)) << root.log();
  EXPECT_EQ(ready, "READY=1");
  EXPECT_TRUE(root.portFileExists()) << "ready before it listens";

  // Another root, whose port a plain socket holds: its agent cannot listen.
  AgentRoot taken(ha::test::freePort());
  int blocker = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int off = 0;
  ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 held{};
  held.sin6_family = AF_INET6;
  held.sin6_port = htons(taken.port());
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&held), sizeof held), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  AgentProcess failing;
  EXPECT_EQ(ha::test::exitStatus(failing.waitForExit(ha::test::kAgentExitWait)), 1) << taken.log();
  EXPECT_EQ(message(), "") << "a start that failed said it was ready";
  ::close(blocker);
  ::unsetenv("NOTIFY_SOCKET");
  ::close(notify);
}

TEST(AgentProcess, PortInUsePostsTheAbnormalExitAndLeavesNoPortFile) {
  HA_REQUIRE_PRIVATE_NETWORK();
  ha::test::PrivateDBus bus;
  ASSERT_TRUE(bus.ok());
  AgentRoot root(ha::test::freePort());

  int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(root.port());
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  ha::RunLoop loop;
  ha::DistributedNotificationCenter center;
  std::mutex mutex;
  std::optional<std::string> errorString;
  ASSERT_NE(center.addObserver(
                ha::kNotificationAbnormalExit,
                [&](const std::string&, const ha::NotificationInfo& info, uid_t) {
                  std::lock_guard<std::mutex> g(mutex);
                  auto it = info.find("errorString");
                  if (it != info.end()) errorString = it->second;
                },
                loop),
            0u);

  AgentProcess agent;
  auto status = agent.waitForExit(20);
  EXPECT_EQ(ha::test::exitStatus(status), 1) << root.log();
  ha::test::waitUntil(
      [&] {
        loop.runFor(0.05);
        std::lock_guard<std::mutex> g(mutex);
        return errorString.has_value();
      },
      10);
  std::lock_guard<std::mutex> g(mutex);
  ASSERT_TRUE(errorString);
  EXPECT_NE(errorString->find(std::to_string(root.port())), std::string::npos) << *errorString;
  EXPECT_FALSE(root.portFileExists());
  EXPECT_EQ(statusOf(root)["/runstat"], "bool False");
  EXPECT_NE(root.log().find("It is possible that the port is already in use."), std::string::npos);
  ::close(blocker);
}

TEST(AgentProcess, StartAfterAKilledRunIsAbnormalOnlyThen) {
  HA_REQUIRE_PRIVATE_NETWORK();
  ha::test::PrivateDBus bus;
  ASSERT_TRUE(bus.ok());
  AgentRoot root(ha::test::freePort());
  const std::string kAbnormal = "Recent error 1:";
  {
    AgentProcess first;
    // Killed once it listens: the port file and the log line are written one after the other.
    ASSERT_TRUE(ha::test::waitUntil(
        [&] { return root.portFileExists() && root.countInLog("Listening on port") == 1; }, 10))
        << root.log();
    EXPECT_EQ(root.countInLog(kAbnormal), 0);
    ::kill(first.pid(), SIGKILL);
    ASSERT_TRUE(first.waitForExit(10));
  }
  EXPECT_TRUE(root.portFileExists()) << "a killed agent leaves its port file";
  std::string errorsFile = root.supportFolder() + "/.ha_running_errors";
  auto runningStatus = [&] {
    Description d = statusOf(root);
    return d["/runstat"] == "bool True" ? d : Description{};
  };
  AgentProcess second;
  // The port file is removed at start and written again once listening.
  ASSERT_TRUE(ha::test::waitUntil([&] { return root.countInLog("Listening on port") == 2; }, 10)) << root.log();
  EXPECT_EQ(root.countInLog(kAbnormal), 1) << root.log();
  // Recent errors reach their file through the status queue, after the start-up's log lines.
  Description errors;
  ASSERT_TRUE(
      ha::test::waitUntil([&] { return (errors = ha::test::describePlistFile(errorsFile))[""] == "list 1"; }, 10))
      << root.log();
  EXPECT_EQ(errors["/0/errorCode"], "int 1");
  ASSERT_TRUE(ha::test::waitUntil([&] { return runningStatus()["/recenterrorsct"] == "int 1"; }, 10));
  EXPECT_EQ(runningStatus()["/abstart"], "bool True");
  ::kill(second.pid(), SIGTERM);
  EXPECT_EQ(ha::test::exitStatus(second.waitForExit(ha::test::kAgentExitWait)), 1);

  // After a clean shutdown, and with a port file that holds no number: a normal start.
  int starts = 2;
  for (const char* leftOver : {"", "abc"}) {
    SCOPED_TRACE(leftOver);
    if (*leftOver) {
      ASSERT_TRUE(ha::test::writeTextFile(root.portFile(), leftOver));
    }
    AgentProcess next;
    ++starts;
    ASSERT_TRUE(ha::test::waitUntil([&] { return root.countInLog("Listening on port") == starts; }, 10)) << root.log();
    ASSERT_TRUE(ha::test::waitUntil([&] { return !runningStatus().empty(); }, 10));
    EXPECT_EQ(runningStatus()["/abstart"], "bool False");
    EXPECT_EQ(root.countInLog(kAbnormal), 1) << root.log();
    EXPECT_EQ(ha::test::describePlistFile(errorsFile)[""], "list 1");
    ::kill(next.pid(), SIGTERM);
    EXPECT_EQ(ha::test::exitStatus(next.waitForExit(ha::test::kAgentExitWait)), 1);
  }
}

// A new crash report is told once, and in place of the abnormal start it also explains.
TEST(AgentProcess, NewCrashReportIsReportedOnceInsteadOfTheAbnormalStart) {
  HA_REQUIRE_PRIVATE_NETWORK();
  ha::test::PrivateDBus bus;
  ASSERT_TRUE(bus.ok());
  AgentRoot root(ha::test::freePort());
  ha::CrashInfo crash{"HalvoAgentRemote", 4242, SIGSEGV, true, "com.velltechnologies.halvoagent"};
  ASSERT_TRUE(ha::writeCrashReport(crash, ha::crashReportsFolder()));
  auto startWithLeftOverPortFile = [&](int run) {
    ASSERT_TRUE(ha::test::writeTextFile(root.portFile(), "548"));
    AgentProcess agent;
    ASSERT_TRUE(ha::test::waitUntil([&] { return root.countInLog("Listening on port") == run; }, 10)) << root.log();
    ::kill(agent.pid(), SIGTERM);
    EXPECT_EQ(ha::test::exitStatus(agent.waitForExit(ha::test::kAgentExitWait)), 1);
  };
  startWithLeftOverPortFile(1);
  EXPECT_EQ(root.countInLog("Recent error 2:"), 1) << root.log();
  EXPECT_EQ(root.countInLog("Recent error 1:"), 0) << root.log();
  startWithLeftOverPortFile(2);
  EXPECT_EQ(root.countInLog("Recent error 2:"), 1) << "the same report again: " << root.log();
  EXPECT_EQ(root.countInLog("Recent error 1:"), 1) << root.log();
}

}  // namespace
