// labels: integration
// The agent under its supervisor: restarted after it exits, ended when the supervisor
// stops, and restarted by a change of the default route. Runs in a network namespace of
// its own with a veth pair (this kernel has no dummy driver) holding the default route.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "agent_process.h"
#include "support/network_namespace.h"
#include "support/private_dbus.h"
#include "support/test_paths.h"

namespace {

using ha::test::AgentRoot;

const std::string kSupervisor = std::string(HA_BINARY_DIR) + "/src/halvoagent-supervisor";

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class SupervisedAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    static bool linked = sh("ip link add lan0 type veth peer name lan1") && sh("ip link set lan0 up") &&
                         sh("ip link set lan1 up") && sh("ip addr add 192.0.2.10/24 dev lan0") &&
                         sh("ip route add default via 192.0.2.1 dev lan0");
    ASSERT_TRUE(linked);
    ASSERT_TRUE(sh("ip route replace default via 192.0.2.1 dev lan0"));
    ASSERT_TRUE(bus_.ok());
  }

  void TearDown() override {
    if (supervisor_ > 0) {
      EXPECT_TRUE(stopSupervisor());
    }
  }

  // Starts the supervisor on a job that keeps the agent alive with a 1 s throttle.
  void startSupervisor(const AgentRoot& root) {
    std::string plist = root.root() / "agent-job.plist";
    ha::Value job = ha::Value::dictionary({{"Label", ha::Value("com.velltechnologies.halvoagent.test")},
                                           {"ProgramArguments", ha::Value::array({ha::Value(ha::test::kAgentBinary)})},
                                           {"KeepAlive", ha::Value::boolean(true)},
                                           {"ThrottleInterval", ha::Value(int64_t(1))}});
    ASSERT_TRUE(ha::writePropertyListFile(plist, job, ha::PlistFormat::XML));
    auto pid = ha::spawnProcess({kSupervisor, plist});
    ASSERT_TRUE(pid);
    supervisor_ = *pid;
  }

  bool stopSupervisor() {
    ::kill(supervisor_, SIGTERM);
    int status = 0;
    bool ended = ha::test::waitUntil([&] { return ::waitpid(supervisor_, &status, WNOHANG) == supervisor_; }, 10);
    if (!ended) {
      ::kill(supervisor_, SIGKILL);
      ::waitpid(supervisor_, &status, 0);
    }
    supervisor_ = -1;
    return ended;
  }

  // Waits for an agent start other than `previous` that is listening; its pid.
  pid_t waitForListeningAgent(const AgentRoot& root, pid_t previous) {
    pid_t pid = -1;
    bool ok = ha::test::waitUntil(
        [&] {
          pid = root.lastAgentPid();
          return pid > 0 && pid != previous && root.portFileExists();
        },
        20);
    return ok ? pid : -1;
  }

  ha::test::PrivateDBus bus_;
  pid_t supervisor_ = -1;
};

TEST_F(SupervisedAgent, RestartedAfterExitOneAndEndedWithTheSupervisor) {
  AgentRoot root(ha::test::freePort());
  startSupervisor(root);
  pid_t first = waitForListeningAgent(root, -1);
  ASSERT_GT(first, 0) << root.log();
  ::kill(first, SIGTERM);
  pid_t second = waitForListeningAgent(root, first);
  ASSERT_GT(second, 0) << root.log();
  EXPECT_TRUE(processGone(first));

  ASSERT_TRUE(stopSupervisor());
  EXPECT_TRUE(ha::test::waitUntil([&] { return processGone(second); }, 5)) << root.log();
  EXPECT_FALSE(root.portFileExists());
}

TEST_F(SupervisedAgent, DefaultRouteChangeBouncesAnAddedAddressDoesNot) {
  AgentRoot root(ha::test::freePort());
  root.setTunables({{"Auto_Bounce", ha::Value::boolean(true)}});
  startSupervisor(root);
  pid_t first = waitForListeningAgent(root, -1);
  ASSERT_GT(first, 0) << root.log();

  const int weighed = root.countInLog("Network change: no restart needed.");
  ASSERT_TRUE(sh("ip addr add 192.0.2.11/24 dev lan0"));
  // The agent's watch has seen the address, on its own, before the route changes.
  ASSERT_TRUE(ha::test::waitUntil([&] { return root.countInLog("Network change: no restart needed.") > weighed; }, 30))
      << root.log();
  EXPECT_EQ(root.countInLog("Requesting bounce..."), 0) << root.log();
  ASSERT_TRUE(sh("ip route replace default via 192.0.2.2 dev lan0"));

  pid_t second = waitForListeningAgent(root, first);
  ASSERT_GT(second, 0) << root.log();
  EXPECT_TRUE(processGone(first));
  EXPECT_EQ(root.countInLog("Network configuration change detected."), 1) << root.log();
  EXPECT_EQ(root.countInLog("Requesting bounce..."), 1) << root.log();
  EXPECT_EQ(root.countInLog("Restarting server..."), 1) << root.log();
  EXPECT_EQ(root.countInLog("Exiting due to receiving signal 15"), 1) << root.log();
  ASSERT_TRUE(sh("ip addr del 192.0.2.11/24 dev lan0"));
}

}  // namespace
