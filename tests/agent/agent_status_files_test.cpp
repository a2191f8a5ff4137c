// labels: integration
// The status files of the running agent as the settings application and the monitor read
// them, and the agent's sink over them. The process tests run in a private network
// namespace with a private D-Bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <thread>

#include "agent/agent_status_files_sink.h"
#include "agent/plist_description.h"
#include "agent_session_harness.h"
#include "agent_process.h"
#include "platform/bundle.h"
#include "platform/distributed_notifications.h"
#include "net/net_namespace.h"
#include "support/network_namespace.h"
#include "support/private_dbus.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

using Description = std::map<std::string, std::string>;

namespace {

using ha::test::AgentProcess;
using ha::test::AgentRoot;

struct FileFacts {
  unsigned mode = 0;
  uid_t owner = uid_t(-1);
};

std::optional<FileFacts> factsOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileFacts{unsigned(st.st_mode & 07777), st.st_uid};
}

std::string statusFileOf(const AgentRoot& root) { return root.supportFolder() + "/.ha_running_status"; }

// The status file's serial once it shows a running agent, or -1.
double runningSerial(const AgentRoot& root) {
  auto v = ha::readPropertyListFile(statusFileOf(root));
  if (!v || !v->isDictionary()) return -1;
  const ha::Value* running = v->find("runstat");
  const ha::Value* serial = v->find("debuggingSerialNum");
  if (!running || !running->boolValue() || !serial) return -1;
  return serial->doubleValue();
}

// Waits until the status file has not changed for `quiet` seconds; its serial then.
double settledSerial(const AgentRoot& root, double quiet) {
  double serial = runningSerial(root);
  auto stableSince = std::chrono::steady_clock::now();
  ha::test::waitUntil(
      [&] {
        double now = runningSerial(root);
        if (now != serial) serial = now, stableSince = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - stableSince > std::chrono::duration<double>(quiet);
      },
      30);
  return serial;
}

// Every file a reader sees while the agent runs: the types the readers rely on, the modes
// that let other users read them, and the port file as bare decimal text.
TEST(AgentStatusFiles, RunningAgentPublishesItsFilesWithTheirTypes) {
  HA_REQUIRE_PRIVATE_NETWORK();
  ha::test::PrivateDBus bus;
  ASSERT_TRUE(bus.ok());
  AgentRoot root(ha::test::freePort());
  ASSERT_TRUE(ha::test::writeTextFile(root.portFile(), "548"));  // left over: one recent error
  AgentProcess agent;
  ASSERT_TRUE(ha::test::waitUntil([&] { return runningSerial(root) >= 0 && root.portFileExists(); }, 60)) << root.log();
  settledSerial(root, 1.5);

  EXPECT_EQ(ha::test::readTextFile(root.portFile()), std::to_string(root.port()));
  Description d = ha::test::describePlistFile(statusFileOf(root));
  EXPECT_EQ(d["format"], "xml");
  const std::pair<const char*, std::string> exact[] = {
      {"/runstat", "bool True"},
      {"/abstart", "bool True"},
      {"/port", "int " + std::to_string(root.port())},
      {"/recenterrorsct", "int 1"},
      {"/recenterrors", "list 1"},
      {"/recenterrors/0/errorCode", "int 1"},
      {"/recenterrors/0/timeStamp", "datetime"},
      {"/startup", "datetime"},
  };
  for (const auto& [key, description] : exact) EXPECT_EQ(d[key], description) << key;
  const std::pair<const char*, const char*> typed[] = {
      {"/svcname", "str "},
      {"/host", "str "},
      {"/primeaddr", "str "},
      {"/fda", "bool "},
      {"/introsp", "dict "},
      {"/totalsct", "int "},
      {"/authsct", "int "},
      {"/abendsct", "int "},
      {"/badlog", "int "},
      {"/trx", "int "},
      {"/ttx", "int "},
      {"/sessionct", "int "},
      {"/recentsessionsct", "int "},
      {"/debuggingSerialNum", "float "},
      {"/recenterrors/0/errorMsg", "str "},
  };
  for (const auto& [key, prefix] : typed) EXPECT_EQ(d[key].rfind(prefix, 0), 0u) << key << ": " << d[key];
  // A list of addresses, or the empty string when the host has none.
  EXPECT_TRUE(d["/alladdr"].rfind("list ", 0) == 0 || d["/alladdr"] == "str ''") << d["/alladdr"];
  EXPECT_EQ(d.count("/crash"), 0u) << "no crash report exists";

  Description errors = ha::test::describePlistFile(root.supportFolder() + "/.ha_running_errors");
  EXPECT_EQ(errors[""], "list 1");
  EXPECT_EQ(errors["/0/errorCode"], "int 1");
  EXPECT_EQ(errors["/0/timeStamp"], "datetime");
  EXPECT_EQ(errors["/0/errorMsg"].rfind("str '", 0), 0u);

  auto folder = factsOf(root.supportFolder());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->mode, 0755u);
  // Everyone may read the files; only the agent may lock them.
  for (auto [name, mode] : {std::pair{".ha_running_status", 0644u}, {".ha_running_status.lock", 0600u},
                            {".ha_running_errors", 0644u}, {".ha_running_port", 0644u}}) {
    auto facts = factsOf(root.supportFolder() + "/" + name);
    ASSERT_TRUE(facts) << name;
    EXPECT_EQ(facts->mode, mode) << name;
    EXPECT_EQ(facts->owner, folder->owner) << name;
  }
  ::kill(agent.pid(), SIGTERM);
  EXPECT_EQ(ha::test::exitStatus(agent.waitForExit(ha::test::kAgentExitWait)), 1);
}

// A machine whose only interface holds a documentation address and a unique-local one, and
// whose host name resolves to a loopback address at most: both addresses are reported, the
// IPv4 one as the primary (it once read "<unknown>"). The interface is a bridge of this
// test's own network namespace.
TEST(AgentStatusFiles, AnInterfacesDocumentationAndUniqueLocalAddressesAreReported) {
  HA_REQUIRE_PRIVATE_NETWORK();
  ha::test::DocumentationInterface interface;
  ASSERT_EQ(interface.failed(), "");
  ha::test::PrivateDBus bus;
  ASSERT_TRUE(bus.ok());
  AgentRoot root(ha::test::freePort());
  AgentProcess agent;
  ASSERT_TRUE(ha::test::waitUntil([&] { return runningSerial(root) >= 0 && root.portFileExists(); }, 60)) << root.log();
  Description d = ha::test::describePlistFile(statusFileOf(root));
  EXPECT_EQ(d["/primeaddr"], "str '192.0.2.2'");
  EXPECT_EQ(d["/alladdr"], "list 2");
  EXPECT_EQ(d["/alladdr/0"], "str '192.0.2.2'");
  EXPECT_EQ(d["/alladdr/1"], "str 'fd00::2'");
  ::kill(agent.pid(), SIGTERM);
  EXPECT_EQ(ha::test::exitStatus(agent.waitForExit(ha::test::kAgentExitWait)), 1);
}

// The monitor's flush request writes the summary, but not again within 0.95 s of the last
// one honoured.
TEST(AgentStatusFiles, FlushRequestSoonAfterAnotherIsIgnored) {
  HA_REQUIRE_PRIVATE_NETWORK();
  ha::test::PrivateDBus bus;
  ASSERT_TRUE(bus.ok());
  AgentRoot root(ha::test::freePort());
  AgentProcess agent;
  ASSERT_TRUE(ha::test::waitUntil([&] { return runningSerial(root) >= 0; }, 60)) << root.log();
  ha::DistributedNotificationCenter center;

  // A second request as soon as the first one's write is in the file: no second write.
  // (Posted together, the two would share one queued write either way.) A loaded machine
  // could hold the second back past the interval, so a pair that shows two writes is tried
  // again; an agent that honours every request shows two each time.
  bool ignored = false;
  for (int attempt = 0; attempt < 3 && !ignored; ++attempt) {
    double before = settledSerial(root, 1.5);
    ASSERT_TRUE(center.post(ha::kNotificationFlushStatus));
    ASSERT_TRUE(ha::test::waitUntil([&] { return runningSerial(root) > before; }, 60)) << "the first is honoured";
    ASSERT_TRUE(center.post(ha::kNotificationFlushStatus));
    ignored = settledSerial(root, 2.0) == before + 1;
  }
  EXPECT_TRUE(ignored);

  // Once the interval has passed, a request is honoured again.
  double before = settledSerial(root, 1.5);
  ASSERT_TRUE(center.post(ha::kNotificationFlushStatus));
  EXPECT_TRUE(ha::test::waitUntil([&] { return runningSerial(root) > before; }, 60));
  ::kill(agent.pid(), SIGTERM);
  EXPECT_EQ(ha::test::exitStatus(agent.waitForExit(ha::test::kAgentExitWait)), 1);
}

// Logged-in sessions reach the status file with their records ("gInf" from either one
// answers the same summary, less the parts its flags name), a client's description with
// control characters leaves the file readable, and a session that ended after moving data
// enters the recent-sessions file; Python reads both files with the readers' types.
TEST(AgentStatusFiles, SessionsReachTheStatusFileTheRunningSummaryAndTheRecentList) {
  HA_REQUIRE_PRIVATE_NETWORK();
  AgentRoot root(ha::test::freePort());
  ha::test::storeReferenceLogin("quentin", "amber lantern 42");
  AgentProcess agent;
  ASSERT_TRUE(ha::test::waitUntil([&] { return root.portFileExists(); }, 60)) << root.log();
  ha::test::ProtocolClient first;
  ha::test::ProtocolClient second;
  for (ha::test::ProtocolClient* client : {&first, &second}) {
    ASSERT_TRUE(client->connect("127.0.0.1", root.port()));
    auto reply =
        client->call(ha::test::request(ha::FourCC("LOGN"), ha::test::loginArguments("quentin", "amber lantern 42")));
    ASSERT_TRUE(reply && reply->header.errCode == 0) << root.log();
  }

  auto summaryFor = [](ha::test::ProtocolClient& client, uint64_t flags) -> ha::Value {
    auto reply = client.call(ha::test::request(ha::FourCC("gInf"), ha::Value(int64_t(flags))));
    if (!reply || reply->header.errCode != 0 || !reply->value || !reply->value->isDictionary()) return {};
    return *reply->value;
  };
  for (ha::test::ProtocolClient* client : {&first, &second}) {
    ha::Value whole = summaryFor(*client, 0);
    ASSERT_TRUE(whole.isDictionary()) << root.log();
    EXPECT_TRUE(whole.find("runstat")->boolValue());
    EXPECT_EQ(whole.find("port")->intValue(), root.port());
    EXPECT_EQ(whole.find("sessionct")->intValue(), 2);
    ASSERT_TRUE(whole.find("sessioninfo"));
    EXPECT_EQ(whole.find("sessioninfo")->dictionaryValue().size(), 2u);
  }
  ha::Value slim =
      summaryFor(second, ha::kSummaryOmitSessionInfo | ha::kSummaryOmitRecentSessions | ha::kSummaryOmitRecentErrors);
  ASSERT_TRUE(slim.isDictionary());
  for (const char* omitted : {"sessioninfo", "recentsessions", "recenterrors"})
    EXPECT_FALSE(slim.find(omitted)) << omitted;
  EXPECT_EQ(slim.find("sessionct")->intValue(), 2);

  const std::string description = std::string("left\x01\x1b[2Jright");
  ASSERT_TRUE(second.call(
      ha::test::request(ha::FourCC("sInf"), ha::Value::dictionary({{"remote_desc", ha::Value(description)}}))));
  std::string status = statusFileOf(root);
  auto describedDescription = [&] {
    Description now = ha::test::describePlistFile(status);
    for (const auto& [path, value] : now) {
      if (path.size() > 12 && path.compare(path.size() - 12, 12, "/remote_desc") == 0) return value;
    }
    return std::string();
  };
  ASSERT_TRUE(ha::test::waitUntil([&] { return !describedDescription().empty(); }, 60)) << root.log();
  EXPECT_EQ(describedDescription(), "str 'left\ufffd\ufffd[2Jright'");
  Description d = ha::test::describePlistFile(status);
  EXPECT_EQ(d["/sessionct"], "int 2");
  EXPECT_EQ(d["/sessioninfo"], "dict 2");
  EXPECT_EQ(d["/authsct"], "int 2");

  // The first client leaves; its session had traffic (the login itself).
  ASSERT_TRUE(first.call(ha::test::request(ha::FourCC("LOGO"))));
  first.close();
  std::string recent = root.supportFolder() + "/.ha_running_sessions";
  ASSERT_TRUE(ha::test::waitUntil([&] { return ::access(recent.c_str(), F_OK) == 0; }, 60)) << root.log();
  Description r = ha::test::describePlistFile(recent);
  EXPECT_EQ(r["format"], "xml");
  EXPECT_EQ(r[""], "list 1");
  EXPECT_EQ(r["/0"], "dict 1");
  std::string record;  // "/0/<session GUID>"
  for (const auto& [path, value] : r) {
    if (path.rfind("/0/", 0) == 0 && path.find('/', 3) == std::string::npos) record = path;
  }
  ASSERT_FALSE(record.empty());
  const std::pair<const char*, const char*> types[] = {
      {"/primary", "bool True"}, {"/auth", "bool "}, {"/birth", "datetime"},
      {"/rx_ct", "int "},        {"/tx_ct", "int "}, {"/duration", "float "},
  };
  for (const auto& [key, prefix] : types)
    EXPECT_EQ(r[record + key].rfind(prefix, 0), 0u) << key << ": " << r[record + key];
  EXPECT_TRUE(ha::test::waitUntil(
      [&] {
        Description now = ha::test::describePlistFile(status);
        return now["/sessionct"] == "int 1" && now["/recentsessionsct"] == "int 1";
      },
      10));
  ::kill(agent.pid(), SIGTERM);
  EXPECT_EQ(ha::test::exitStatus(agent.waitForExit(ha::test::kAgentExitWait)), 1);
}

// The sink alone: nothing before it is attached, the placeholder when attached, and a write
// still queued when the server goes writes the not-running form, never a stale "running".
TEST(AgentStatusFilesSink, QueuedWriteAfterTheServerIsGoneWritesNotRunning) {
  ha::test::TempDir dir;
  ha::Bundle bundle(std::string(HA_SOURCE_DIR) + "/resources");
  std::atomic<bool> serving{true};
  // The queued write waits out the interval in these sleeps: it cannot build its summary
  // before the server is gone.
  ha::StatusClock clock = ha::StatusClock::real();
  clock.sleepFor = [&, real = clock.sleepFor](double seconds) {
    while (serving) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    real(seconds);
  };
  ha::AgentStatusFilesSink sink(bundle, nullptr, clock);
  sink.sessionEvent();
  sink.recordRecentError(ha::RecentError::AbnormalStartup, {});
  EXPECT_EQ(sink.runningSummary(0).find("runstat")->boolValue(), false);

  ha::AgentStatusSource source;
  source.supportFolder = dir.path().string();
  source.snapshot = [&]() -> std::optional<ha::RunningSummarySnapshot> {
    if (!serving) return std::nullopt;
    return ha::RunningSummarySnapshot{};
  };
  sink.attach(std::move(source));
  std::string status = sink.files()->statusFilePath();
  EXPECT_EQ(ha::test::describePlistFile(status)[""], "dict 0");
  EXPECT_EQ(::access((dir.path().string() + "/.ha_running_errors").c_str(), F_OK), -1) << "nothing recorded before";

  sink.sessionEvent();
  sink.files()->waitUntilIdle();
  EXPECT_EQ(ha::test::describePlistFile(status)["/runstat"], "bool True");
  sink.sessionEvent();  // waits out the write interval
  serving = false;      // as shutdown clears the server
  sink.files()->waitUntilIdle();
  Description d = ha::test::describePlistFile(status);
  EXPECT_EQ(d["/runstat"], "bool False");
  EXPECT_EQ(d[""], "dict 2");
}

}  // namespace
