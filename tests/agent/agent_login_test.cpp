// labels: integration
// The agent program logs clients in against the account that the reference writer stores
// for this machine (with and without network hardware and machine identifier), keys the
// payload cipher with the account's seed, picks up a changed account at the next login
// without a restart, and keeps every secret out of its log.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_session_harness.h"
#include "net/command_server_connection.h"
#include "support/protocol_client.h"

namespace ha::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMAC = "0a:1b:2c:3d:4e:5f";
constexpr const char* kMACWord = "0A1B2C3D4E5F";
constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";
constexpr const char* kMachineIdWord = "0123456789ABCDEF0123456789ABCDEF";

struct Account {
  std::string user;
  std::string password;
};

struct Machine {
  const char* name;
  bool hardwareAddress;
  bool machineId;
  const char* form;  // of the entry's outer property list
};

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(writeTextFile(path.string(), text));
}

// The machine facts under the test's root, and the words the reference writer seeds with.
std::pair<std::string, std::string> setUpMachine(const Machine& m) {
  if (m.hardwareAddress) {
    const fs::path dir = fs::path(SystemPaths::get(SystemPath::SysClassNet)) / "eth0";
    writeFile(dir / "ifindex", "2\n");
    writeFile(dir / "type", "1\n");
    writeFile(dir / "address", std::string(kMAC) + "\n");
    writeFile(dir / "addr_assign_type", "0\n");
    fs::create_directory_symlink("../../../devices/pci0000:00/fake", dir / "device");
  }
  if (m.machineId) writeFile(SystemPaths::get(SystemPath::MachineId), std::string(kMachineId) + "\n");
  // Without a machine identifier the serial number is the hardware address.
  const std::string mac = m.hardwareAddress ? kMACWord : "-";
  const std::string serial = m.machineId ? kMachineIdWord : mac;
  return {mac, serial};
}

void storeAccount(const AgentRoot& root, const Account& a, const std::pair<std::string, std::string>& machine,
                  const std::string& form = "xml") {
  PreferenceDomain domain(kPrefPaneDomain);
  ASSERT_EQ(runCredentialOracle(
                {"entry", domain.path(), hexOf(a.user), hexOf(a.password), machine.first, machine.second, form})
                .size(),
            0u);
  EXPECT_TRUE(PreferenceDomain(kPrefPaneDomain).setValue("prefPortkey", Value(int64_t(root.port()))));
}

// Replies are waited for generously: on a machine running many suites at once an agent
// process may take seconds to answer; only a missing reply is a fault.
constexpr double kReplyWait = 60;

// A client keyed with the reference's payload seed of the account.
std::unique_ptr<ProtocolClient> connect(const AgentRoot& root, const Account& keyedWith) {
  auto c = std::make_unique<ProtocolClient>(referenceSeed(keyedWith.password, keyedWith.user));
  EXPECT_TRUE(c->connect("127.0.0.1", root.port(), kReplyWait));
  return c;
}

// LOGN with the reference writer's digest forms; the reply's code.
int32_t logIn(ProtocolClient& c, const Account& a) {
  auto reply = c.call(request(FourCC("LOGN"), Value::dictionary({{"uNam", Value(referenceDigest(a.user))},
                                                                 {"uPwd", Value(referenceDigest(a.password))}})),
                      kReplyWait);
  return reply ? reply->header.errCode : INT32_MIN;
}

// An enciphered request gets its answer only when both ends use the same payload key.
bool encipheredRequestAnswered(ProtocolClient& c) {
  auto reply = c.call(request(FourCC("SINQ"), Value("x"), kFormatPropertyListEnciphered), kReplyWait);
  return reply && reply->header.errCode == 0 && reply->value && reply->value->find("sessID");
}

void expectNoSecretsIn(const std::string& log, const std::vector<Account>& accounts) {
  ASSERT_FALSE(log.empty());
  for (const Account& a : accounts) {
    for (const std::string& secret : {a.user, a.password, referenceDigest(a.user), referenceDigest(a.password),
                                      referenceSeed(a.password, a.user)}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "a secret is in the log";
    }
  }
}

TEST(AgentLoginProcess, ReferenceEntriesLogInOnEveryMachine) {
  const Account account{"Zoë Ü", "pässwörd 42"};
  const std::vector<Machine> machines = {
      {"hardware address and machine identifier", true, true, "xml"},
      {"hardware address only", true, false, "binary"},
      {"machine identifier only", false, true, "binary"},
      {"neither", false, false, "xml"},
  };
  for (const Machine& m : machines) {
    SCOPED_TRACE(m.name);
    AgentRoot root(freePort());
    storeAccount(root, account, setUpMachine(m), m.form);
    AgentProcess agent;
    ASSERT_TRUE(waitUntil([&] { return root.portFileExists(); }, 30));

    auto good = connect(root, account);
    ASSERT_EQ(logIn(*good, account), 0);
    EXPECT_TRUE(encipheredRequestAnswered(*good));
    auto logout = good->call(request(FourCC("LOGO")), kReplyWait);
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->header.errCode, 0);

    auto wrong = connect(root, account);
    EXPECT_EQ(logIn(*wrong, {account.user, account.password + "!"}), kAccessDeniedErr);
    EXPECT_TRUE(wrong->peerClosed(kReplyWait));
    expectNoSecretsIn(root.log(), {account});
    EXPECT_EQ(root.countInLog("clients may log in without encryption"), 1) << "the default allows it";
  }
}

TEST(AgentLoginProcess, AChangedAccountAppliesAtTheNextLoginWithoutRestart) {
  const Account first{"olga", "first secret"};
  const Account second{"pavel", "second secret"};
  AgentRoot root(freePort());
  const auto machine = setUpMachine({"neither", false, false, "xml"});
  storeAccount(root, first, machine);
  AgentProcess agent;
  ASSERT_TRUE(waitUntil([&] { return root.portFileExists(); }, 30));
  const pid_t pid = agent.pid();

  auto open = connect(root, first);
  ASSERT_EQ(logIn(*open, first), 0);

  storeAccount(root, second, machine);
  auto stale = connect(root, first);
  EXPECT_EQ(logIn(*stale, first), kAccessDeniedErr);
  auto fresh = connect(root, second);
  ASSERT_EQ(logIn(*fresh, second), 0);
  EXPECT_TRUE(encipheredRequestAnswered(*fresh)) << "new sessions use the new payload key";
  EXPECT_TRUE(encipheredRequestAnswered(*open)) << "an open session keeps its key";
  EXPECT_TRUE(agent.running());
  EXPECT_EQ(agent.pid(), pid);
  expectNoSecretsIn(root.log(), {first, second});
}

}  // namespace
}  // namespace ha::test
