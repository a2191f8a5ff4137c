// labels: integration
// The helper tool end to end, as the settings application uses it: it stores a login and a
// port, loads the packaged job (the supervisor then runs the agent, and a client logs in),
// and unloads it again (the session ends, nothing listens, no supervisor remains). All in
// the helper sandbox, with the real agent and supervisor at their installed paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "../agent/agent_process.h"
#include "../agent/credential_fixture.h"
#include "agent/credentials.h"
#include "agent/preferences.h"
#include "helper/agent_tool_tasks.h"
#include "helper/helper_request.h"
#include "helper/preference_scope.h"
#include "support/helper_sandbox.h"
#include "support/network_namespace.h"
#include "support/protocol_client.h"
#include "support/test_paths.h"
#include "support/tool_caller.h"

namespace ha::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToolPath = "/usr/libexec/halvoagent/HalvoAgentTool";
constexpr const char* kCallerPath = "/usr/lib/halvoagent-test/caller";
constexpr const char* kSupervisorPath = "/usr/lib/halvoagent/halvoagent-supervisor";
constexpr const char* kAgentPath = "/usr/lib/halvoagent/HalvoAgentRemote";
const std::string kJobFile = std::string("/etc/halvoagent/LaunchDaemons/") + kAgentJobFileName;
constexpr double kWait = 60;

Value anyUserPreference(const std::string& key, const Value& value) {
  Value request = Value::dictionary();
  request.set(kHelperTaskKey, Value(int32_t(6)));
  request.set(kHelperPrefKeyKey, Value(key));
  request.set(kHelperApplicationIDKey, Value(std::string(kPrefPaneDomain)));
  request.set(kHelperUserNameKey, Value(std::string(kPreferencesAnyUser)));
  request.set(kHelperHostNameKey, Value(std::string(kPreferencesAnyHost)));
  request.set(kHelperValueKey, value);
  return request;
}

Value packagedJobRequest(int task) {
  Value request = Value::dictionary();
  request.set(kHelperTaskKey, Value(int32_t(task)));
  request.set(kHelperFolderKey, Value(int32_t(3)));
  request.set(kHelperOptionKeyDownKey, Value::boolean(false));
  request.set(kHelperFilenameKey, Value(std::string(kAgentJobFileName)));
  return request;
}

class AgentToolSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    sandbox_ = std::make_unique<HelperSandbox>();
    ASSERT_TRUE(sandbox_->ready()) << sandbox_->error();
    HA_REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(sandbox_->install(HA_AGENT_TOOL, kToolPath, 0, 04555));
    ASSERT_TRUE(sandbox_->install(HA_TEST_CALLER, kCallerPath, 0, 0755));
    ASSERT_TRUE(sandbox_->install(HA_SUPERVISOR, kSupervisorPath, 0, 0755));
    ASSERT_TRUE(sandbox_->install(kAgentBinary, kAgentPath, 0, 0755));
    ASSERT_TRUE(sandbox_->install(std::string(HA_SOURCE_DIR) + "/packaging/com.velltechnologies.halvoagent.plist",
                                  kJobFile, 0, 0644));
    // The supervisor, not systemd, runs jobs here.
    fs::remove_all("/run/systemd/system");
  }

  void TearDown() override {
    // A failed run must not leave the agent holding the sandbox's mounts.
    for (const char* program : {kSupervisorPath, kAgentPath})
      for (pid_t pid : processesRunning(program)) ::kill(pid, SIGKILL);
  }

  CallerRun call(const Value& request) { return runToolCaller(kCallerPath, kToolPath, request, false, work_.path()); }

  TempDir work_;
  std::unique_ptr<HelperSandbox> sandbox_;
};

std::string returnString(const CallerRun& run) {
  const Value* text = run.reply.find(kHelperReturnStringKey);
  return text ? text->stringValue() : "(no reply)";
}

TEST_F(AgentToolSession, StoredLoginAndLoadedJobServeAClientUntilUnloaded) {
  // The login as the reference writer stores it for this machine.
  const std::string user = "Zoë", password = "pässwörd 42";
  MachineIdentity machine = MachineIdentity::current();
  std::string entryFile = (work_.path() / "entry.plist").string();
  runCredentialOracle({"entry", entryFile, hexOf(user), hexOf(password), machine.primaryMACAddress.value_or("-"),
                       machine.serialNumber.empty() ? "-" : machine.serialNumber, "xml"});
  auto written = readPropertyListFile(entryFile);
  ASSERT_TRUE(written && written->find("prefStatisticskey")) << "the reference writer failed";
  const uint16_t port = freePort();

  ASSERT_EQ(returnString(call(anyUserPreference("prefStatisticskey", *written->find("prefStatisticskey")))),
            kHelperTaskSuccessful);
  ASSERT_EQ(returnString(call(anyUserPreference(prefkey::kPort, Value(int64_t(port))))), kHelperTaskSuccessful);

  ASSERT_EQ(returnString(call(packagedJobRequest(1))), kHelperTaskSuccessful);
  // Until the agent's spawn reaches exec, its process still runs the supervisor's program.
  ASSERT_TRUE(waitUntil([] { return processesRunning(kSupervisorPath).size() == 1; }, kWait))
      << processesRunning(kSupervisorPath).size() << " supervisors";
  const std::string portFile = SystemPaths::get(SystemPath::SupportDir) + "/.ha_running_port";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(portFile); }, kWait)) << "the agent does not listen";
  ProtocolClient client(referenceSeed(password, user));
  EXPECT_EQ(referenceLogIn(client, port, user, password, kWait), 0);

  // Unloading waits for the supervisor, which ends the agent first.
  ASSERT_EQ(returnString(call(packagedJobRequest(2))), kHelperTaskSuccessful);
  EXPECT_TRUE(client.peerClosed(kWait)) << "the session outlived the job";
  EXPECT_TRUE(processesRunning(kSupervisorPath).empty());
  EXPECT_TRUE(waitUntil([] { return processesRunning(kAgentPath).empty(); }, kWait));
  ProtocolClient late;
  EXPECT_FALSE(late.connect("127.0.0.1", port)) << "something still listens";
}

}  // namespace
}  // namespace ha::test
