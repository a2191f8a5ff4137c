// labels: unit
// The settings store over a stand-in for the helper tool that serves a preference domain in
// a temporary folder: Python's plistlib writes what the getters read and reads what the
// setters write; the agent's own reader opens the accounts.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "../base/python_oracle.h"
#include "agent/credentials.h"
#include "agent/settings/preference_keys.h"
#include "base/console_log.h"
#include "base/general_cipher.h"
#include "base/plist.h"
#include "base/string_additions.h"
#include "helper/dictionary_io.h"
#include "helper/helper_errors.h"
#include "helper/helper_request.h"
#include "pane/core/pane_settings_store.h"
#include "pane/fake_tool.h"
#include "support/temp_dir.h"

namespace ha {
namespace {

using test::FakeTool;
using test::TempDir;

// Each answer comes back as a list of strings. Callers that want a single value take at(0), which
// throws if the script printed nothing.
std::vector<std::string> oracle(const std::vector<std::string>& args) {
  return test::runOracle("../pane/settings_oracle.py", args);
}

// The same identity goes to the store and to the agent's reader. The entry seed is derived from
// it, so two different values would leave the reader unable to open what the store sealed.
const MachineIdentity kMachine{"0A1B2C3D4E5F", "4C4C4544003A"};

// The order of the members matters: the paths are built from folder, and store comes last because
// options() reads the paths. The callbacks capture this, so a fixture must stay at its address;
// tests that need many of them hold each through a unique_ptr.
struct StoreFixture {
  TempDir folder;
  std::string domainFile = (folder.path() / (std::string(kPrefPaneDomain) + ".plist")).string();
  std::string tunables = (folder.path() / "ha_public.plist").string();
  std::string logFile = (folder.path() / "console.log").string();
  FakeTool tool{folder.path().string()};
  int beeps = 0, alerts = 0, guids = 0;
  uint32_t nextRandom = 0;
  std::optional<std::string> computerName;
  std::vector<std::string> addresses;
  PaneSettingsStore store{tool, options()};

  StoreFixture() { redirectConsoleLoggingToPath(logFile); }

  PaneSettingsStore::Options options() {
    PaneSettingsStore::Options o;
    o.beep = [this] { ++beeps; };
    // Only two titles are expected in any test; another one fails at the moment the alert is
    // raised, whatever the test goes on to check.
    o.alert = [this](const std::string& title, const std::string&) {
      EXPECT_TRUE(title == kAuthenticatedCommandFailedTitle || title == kSaveFailedTitle) << title;
      ++alerts;
    };
    // The name and the addresses are read when the store asks, not when it is built, so a test can
    // set these fields after the fixture exists.
    o.computerName = [this] { return computerName; };
    o.hostAddresses = [this] { return addresses; };
    // Numbered IDs show which one was stored, and the counter shows how many were made, including
    // any that were thrown away.
    o.makeGUID = [this] { return "GUID-" + std::to_string(++guids); };
    o.machine = [] { return kMachine; };
    o.seedWords = [] { return std::optional(CredentialSeedWords::builtIn()); };
    // Counting up from 0 makes the random input repeatable, so a decoy can be compared byte for
    // byte with the one the Python reference computes.
    o.random = [this] { return nextRandom++; };
    o.publicTunablesPath = tunables;
    o.monitorPreferencesFolder = (folder.path() / "home-prefs").string();
    return o;
  }

  // Writes the file directly and not through the tool, so it works in every tool mode and does not
  // add to the tool's count of writes.
  void write(const std::string& json) { ASSERT_EQ(oracle({"write", domainFile, json}), std::vector<std::string>{"written"}) << json; }
  // The value comes back in Python's notation, which also shows its type: True for a boolean, 1
  // for an integer, 5.0 for a real, 'x' for text, b'' for empty data and None for a missing key.
  std::string stored(const std::string& key) { return oracle({"read", domainFile, key}).at(0); }
  std::string log() {
    std::ifstream in(logFile);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  size_t errorLines() {
    std::string text = log();
    size_t n = 0;
    // The search resumes one character past the last match; without the step it would find the
    // same match for ever.
    for (size_t at = 0; (at = text.find("<Error:> ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

// Turns every numeric getter into text for one table: true becomes "1" and 5.0 becomes "5".
std::string str(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

TEST(PaneSettingsStore, GettersTakeOnlyTheKeysTypeAndApplyDefaultsAndLimits) {
  using Get = std::function<std::string(PaneSettingsStore&)>;
  Get portType = [](PaneSettingsStore& s) { return str(s.preferencePortType()); };
  Get connections = [](PaneSettingsStore& s) { return str(s.preferenceRecentConnectionsLimit()); };
  Get compatible = [](PaneSettingsStore& s) { return str(s.preferenceBackwardsCompatibleSecurity()); };
  Get secure = [](PaneSettingsStore& s) { return str(s.preferenceRequireSecureConnections()); };
  // A missing port type follows from a stored port, but a stored type 0 wins. Port 70000 keeps its
  // low 16 bits: 70000 - 65536 = 4464. Limits below 5 rise to 5, and a strength of 256 rises to
  // 512. The compatibility key is a number, so a stored false has the wrong type and gives the
  // default 1, while 256 has a zero low byte and reads as 0. The secure connections key is the
  // reverse: it takes a real boolean and ignores the number 1.
  struct Case {
    const char* stored;
    Get get;
    std::string expected;
  } cases[] = {
      {R"({"prefPortkey": 5000})", portType, "1"},
      {R"({})", portType, "0"},
      {R"({"prefPortTypekey": 0, "prefPortkey": 5000})", portType, "0"},
      {R"({"prefPortTypekey": 1, "prefPortkey": 70000})", [](PaneSettingsStore& s) { return str(s.preferencePort()); },
       "4464"},
      {R"({"prefRecentConnectionsLimitkey": 3})", connections, "5"},
      {R"({"prefRecentConnectionsLimitkey": 5})", connections, "5"},
      {R"({})", connections, "10"},
      {R"({"prefRecentErrorsLimitkey": -7})", [](PaneSettingsStore& s) { return str(s.preferenceRecentErrorsLimit()); },
       "5"},
      {R"({"prefEncryptionStrengthkey": 256})", [](PaneSettingsStore& s) { return str(s.preferenceEncryptionStrength()); },
       "512"},
      {R"({})", [](PaneSettingsStore& s) { return str(s.preferenceEncryptionStrength()); }, "1024"},
      {R"({"prefBackwardsCompatibleSecuritykey": true})", compatible, "1"},
      {R"({"prefBackwardsCompatibleSecuritykey": false})", compatible, "1"},
      {R"({"prefBackwardsCompatibleSecuritykey": 0})", compatible, "0"},
      {R"({"prefBackwardsCompatibleSecuritykey": 256})", compatible, "0"},
      {R"({"prefDynamicDNSServicekey": -1})", [](PaneSettingsStore& s) { return str(s.preferenceDynamicDNSService()); },
       "0"},
      {R"({"prefClientTimeoutkey": 5.0})", [](PaneSettingsStore& s) { return str(s.preferenceClientTimeout()); }, "5"},
      {R"({})", [](PaneSettingsStore& s) { return str(s.preferenceClientTimeout()); }, "180"},
      {R"({"prefRequireSecureConnectionskey": "yes"})", secure, "0"},
      {R"({"prefRequireSecureConnectionskey": 1})", secure, "0"},
      {R"({"prefRequireSecureConnectionskey": true})", secure, "1"},
      {R"({"prefDynamicDNSHostNamekey": 7})",
       [](PaneSettingsStore& s) { return s.preferenceDynamicDNSHostName().value_or("none"); }, "none"},
      {R"({"prefVolumeWhitelistKey": [{"volumePath": "/mnt/a"}]})",
       [](PaneSettingsStore& s) { return Value(s.preferenceVolumeWhitelist()).describe(); },
       Value(Value::Array{Value::dictionary({{"volumePath", Value("/mnt/a")}})}).describe()},
  };
  // One run of the reference writer for every case.
  std::vector<std::unique_ptr<StoreFixture>> fixtures;
  std::vector<std::string> writes = {"write"};
  for (const Case& c : cases) {
    // Each case has its own folder and domain file, so one Python process can prepare them all
    // before the first getter runs.
    fixtures.push_back(std::make_unique<StoreFixture>());
    writes.insert(writes.end(), {fixtures.back()->domainFile, c.stored});
  }
  ASSERT_EQ(oracle(writes), std::vector<std::string>{"written"});
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].stored);
    EXPECT_EQ(cases[i].get(fixtures[i]->store), cases[i].expected);
    // Reading must not write: defaults and limits are applied to the answer and never stored back.
    EXPECT_EQ(fixtures[i]->tool.writes(), 0u);
  }
}

TEST(PaneSettingsStore, SettersStoreTheKeysType) {
  // The stored text shows the type as well as the value: the port type and the compatibility
  // switch are stored as integers, the timeout as a real and the secure connections switch as a
  // boolean.
  struct Case {
    const char* key;
    std::function<void(PaneSettingsStore&)> set;
    const char* stored;  // as plistlib reads it
  } cases[] = {
      {"prefPortkey", [](PaneSettingsStore& s) { s.setPreferencePort(5000); }, "5000"},
      {"prefPortTypekey", [](PaneSettingsStore& s) { s.setPreferencePortType(1); }, "1"},
      {"prefBackwardsCompatibleSecuritykey", [](PaneSettingsStore& s) { s.setPreferenceBackwardsCompatibleSecurity(true); },
       "1"},
      {"prefClientTimeoutkey", [](PaneSettingsStore& s) { s.setPreferenceClientTimeout(5.0f); }, "5.0"},
      {"prefRequireSecureConnectionskey", [](PaneSettingsStore& s) { s.setPreferenceRequireSecureConnections(true); },
       "True"},
      {"prefAgentNamekey", [](PaneSettingsStore& s) { s.setPreferenceAgentName("Büro"); }, "'Büro'"},
      {"prefIgnoredUpdateVersionkey",
       [](PaneSettingsStore& s) {
         // The version is stored first, so the None expected afterwards proves that the key was
         // removed and not merely never written.
         s.setPreferenceIgnoredUpdateVersion("2.1");
         s.setPreferenceIgnoredUpdateVersion(std::nullopt);
       },
       "None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    StoreFixture f;
    c.set(f.store);
    EXPECT_EQ(f.stored(c.key), c.stored);
  }
  // Removing sends task 6 without a value.
  StoreFixture f;
  f.store.setPreferenceIgnoredUpdateVersion(std::nullopt);
  // Exactly one request also means that removing does not read first. The assertion has to stop
  // the test, since the next lines index the first request.
  ASSERT_EQ(f.tool.requests.size(), 1u);
  EXPECT_EQ(f.tool.requests[0].find(kHelperTaskKey)->intValue(), 6);
  EXPECT_EQ(f.tool.requests[0].find(kHelperValueKey), nullptr);
}

TEST(PaneSettingsStore, AgentNameDefaultsToTheComputerNameThenAnAddress) {
  // A stored name wins over the computer name. An empty computer name counts as none, and then the
  // loopback and fe80 addresses are passed over for 10.0.0.5. With nothing but loopback the bare
  // address is the name, without the HalvoAgent@ prefix.
  struct Case {
    const char* stored;
    std::optional<std::string> computer;
    std::vector<std::string> addresses;
    const char* expected;
  } cases[] = {
      {R"({"prefAgentNamekey": "Office"})", "box", {}, "Office"},
      {R"({})", "box", {"10.0.0.5"}, "HalvoAgent@box"},
      {R"({})", "", {"127.0.0.1", "fe80::1", "10.0.0.5"}, "HalvoAgent@10.0.0.5"},
      {R"({})", std::nullopt, {"127.0.0.1"}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    StoreFixture f;
    f.write(c.stored);
    f.computerName = c.computer;
    f.addresses = c.addresses;
    EXPECT_EQ(f.store.preferenceAgentName(), c.expected);
    EXPECT_EQ(f.tool.writes(), 0u);
  }
}

TEST(PaneSettingsStore, LegacyDefaultUserPathMigratesOnlyAnotherExistingFolder) {
  TempDir homes;
  // A legacy folder is taken over only if it exists, differs from /home and the stored keys do not
  // already give a path. Taking it over costs two writes, one for the switch and one for the path;
  // every other case must write nothing.
  struct Case {
    const char* name;
    std::string legacy;  // "" leaves the tunables file out
    const char* stored;
    bool use;
    std::string path;
    size_t writes;
  } cases[] = {
      {"another folder", homes.path().string(), "{}", true, homes.path().string(), 2},
      {"the standard folder", "/home", "{}", false, "/home", 0},
      {"the client system's folder, missing here", "/Users", "{}", false, "/home", 0},
      {"a missing folder", homes.path().string() + "/gone", "{}", false, "/home", 0},
      {"no tunables", "", "{}", false, "/home", 0},
      {"wrong stored type", homes.path().string(), R"({"prefUseDefaultUserPathkey": "yes", "prefDefaultUserPathkey": 1})",
       false, "/home", 0},
      {"a stored path is read as stored", homes.path().string(),
       R"({"prefUseDefaultUserPathkey": true, "prefDefaultUserPathkey": "/Users"})", true, "/Users", 0},
  };
  std::vector<std::unique_ptr<StoreFixture>> fixtures;
  std::vector<std::string> writes = {"write"};
  for (const Case& c : cases) {
    // Each case runs twice on separate fixtures, once for each getter, because the first call does
    // the migration and a shared fixture would hide a getter that does not.
    for (int getter = 0; getter < 2; ++getter) {
      fixtures.push_back(std::make_unique<StoreFixture>());
      writes.insert(writes.end(), {fixtures.back()->domainFile, c.stored});
      if (!c.legacy.empty())
        writes.insert(writes.end(), {fixtures.back()->tunables, R"({"Default_User_Path": ")" + c.legacy + "\"}"});
    }
  }
  ASSERT_EQ(oracle(writes), std::vector<std::string>{"written"});
  auto next = fixtures.begin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool pathFirst : {false, true}) {
      // Fixtures are consumed in the order they were made, two for each case. A change to either
      // pair of loops must be made in both, or the cases would be checked against the wrong files.
      StoreFixture& f = **next++;
      if (pathFirst) {
        EXPECT_EQ(f.store.preferenceDefaultUserPath(), c.path);
      } else {
        EXPECT_EQ(f.store.preferenceUseDefaultUserPath(), c.use);
      }
      EXPECT_EQ(f.tool.writes(), c.writes);
      if (c.writes) {
        EXPECT_EQ(f.stored("prefUseDefaultUserPathkey"), "True");
        EXPECT_EQ(f.stored("prefDefaultUserPathkey"), "'" + c.path + "'");
      }
    }
  }
}

TEST(PaneSettingsStore, RefusedAndFailedRunsBeepOrAlertAndGiveDefaults) {
  // A denied run beeps and logs one error line. A run that answers with the marker raises the
  // alert and logs two. No reply and no tool stay silent.
  struct Case {
    FakeTool::Mode mode;
    int beeps, alerts;
    size_t errorLines;
  } cases[] = {
      {FakeTool::Mode::Deny, 1, 0, 1},
      {FakeTool::Mode::Marker, 0, 1, 2},
      {FakeTool::Mode::NoReply, 0, 0, 0},
      {FakeTool::Mode::NoTool, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mode));
    StoreFixture f;
    // The stored 2048 differs from the default 1024, so the expected 1024 can only be the default.
    // The mode is changed after this write.
    f.write(R"({"prefEncryptionStrengthkey": 2048})");
    f.tool.mode = c.mode;
    EXPECT_EQ(f.store.preferenceEncryptionStrength(), 1024);
    EXPECT_EQ(f.beeps, c.beeps);
    EXPECT_EQ(f.alerts, c.alerts);
    EXPECT_EQ(f.errorLines(), c.errorLines) << f.log();
  }
}

TEST(PaneSettingsStore, AgentIDIsMadeOnlyAfterAReadThatAnswered) {
  StoreFixture f;
  f.write("{}");
  EXPECT_EQ(f.store.preferenceAgentID(), "GUID-1");
  // The second call must find the ID the first one stored. Making another would answer GUID-2 and
  // change the agent's identity.
  EXPECT_EQ(f.store.preferenceAgentID(), "GUID-1");
  EXPECT_EQ(f.stored("prefAgentIDkey"), "'GUID-1'");
  EXPECT_EQ(f.tool.writes(), 1u);
  // A read that fails is not the same as a missing key. A new ID made here would replace the
  // stored one, so the answer is empty, and the counters below stay at one ID and one write.
  for (FakeTool::Mode mode : {FakeTool::Mode::Deny, FakeTool::Mode::NoReply, FakeTool::Mode::Marker}) {
    f.tool.mode = mode;
    EXPECT_EQ(f.store.preferenceAgentID(), "");
  }
  EXPECT_EQ(f.guids, 1);
  EXPECT_EQ(f.tool.writes(), 1u);
  EXPECT_EQ(f.stored("prefAgentIDkey"), "'GUID-1'");
}

// Opens the stored account with the agent's own reader on the domain file itself, so it works even
// while the fake tool refuses reads. Sleeping is replaced by nothing so that retries cost no time,
// and the snapshot is returned by value because the reader ends with this function.
CredentialSnapshot agentReading(StoreFixture& f) {
  PreferenceDomain domain(kPrefPaneDomain, f.folder.path().string());
  CredentialStore::Options o;
  o.machine = [] { return kMachine; };
  o.words = &CredentialSeedWords::builtIn;
  o.sleep = [](double) {};
  CredentialStore reader(domain, o);
  return *reader.current();
}

TEST(PaneSettingsStore, AccountsAreSealedForTheAgentsReader) {
  StoreFixture f;
  // With a name and no password yet, the record must still open and give an empty password, not
  // count as unreadable.
  f.store.setPreferenceUserName("olga");
  CredentialSnapshot nameOnly = agentReading(f);
  EXPECT_EQ(nameOnly.reading, EntryReading::Read);
  EXPECT_EQ(nameOnly.userName, "olga");
  EXPECT_EQ(nameOnly.password, "");

  f.store.setPreferencePassword("a long passphrase", "olga");
  CredentialSnapshot both = agentReading(f);
  EXPECT_EQ(both.userName, "olga");
  EXPECT_EQ(both.password, "a long passphrase");
  EXPECT_EQ(f.store.preferenceUserName(), "olga");
  // The name passed in does not select anything: the record holds one account, and its password is
  // returned for any name.
  EXPECT_EQ(f.store.preferencePasswordForUserName("ignored"), "a long passphrase");
  // The name setter keeps the stored password.
  f.store.setPreferenceUserName("olga2");
  EXPECT_EQ(agentReading(f).password, "a long passphrase");
  // Three keys are on disk. The sealed record is under the statistics key, and that is what the
  // reader opens; the password and user name keys beside it hold decoys.
  EXPECT_EQ(oracle({"keys", f.domainFile}).at(0), "prefPasswordkey prefStatisticskey prefUserNamekey");

  // The record's fields.
  PreferenceDomain domain(kPrefPaneDomain, f.folder.path().string());
  // Opens the record by hand with the seed made from the built-in words and this machine, to check
  // which fields it holds and not only that the reader can use it.
  auto plain = VLBGeneralCipher(credentialEntrySeed(CredentialSeedWords::builtIn(), kMachine))
                   .decryptData(*domain.dataValue(prefkey::kStatistics));
  ASSERT_TRUE(plain);
  auto record = parsePropertyList(*plain);
  ASSERT_TRUE(record && record->isDictionary());
  std::vector<std::string> fields;
  for (const auto& [key, value] : record->dictionaryValue()) fields.push_back(key);
  // Sorted so that the comparison does not depend on the order in which the dictionary lists its
  // keys.
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields, (std::vector<std::string>{"clock", "dataVersion", "date", "prefPasswordkey", "prefUserNamekey"}));
  EXPECT_EQ(record->find("dataVersion")->intValue(), 1);
}

TEST(PaneSettingsStore, DynamicDNSAccountHasItsOwnSeed) {
  StoreFixture f;
  f.store.setPreferenceDynamicDNSPassword("provider secret", "dyn-user");
  EXPECT_EQ(f.store.preferenceDynamicDNSUserName(), "dyn-user");
  EXPECT_EQ(f.store.preferenceDynamicDNSPasswordForUserName(""), "provider secret");
  // The main account must remain absent: the two accounts have separate records, and writing one
  // may not create the other.
  EXPECT_EQ(f.store.preferenceUserName(), std::nullopt);
  PreferenceDomain domain(kPrefPaneDomain, f.folder.path().string());
  // The seed words for this account are derived from the built-in ones, so the entry is opened
  // with another seed than the main account's record.
  auto read = readDDNSAccountEntry(domain.dataValue(prefkey::kDynamicDNSStatistics),
                                   credentialEntrySeed(ddnsAccountSeedWords(CredentialSeedWords::builtIn()), kMachine));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->password, "provider secret");
}

TEST(PaneSettingsStore, AnAccountWriteAfterAFailedReadWritesNothing) {
  StoreFixture f;
  f.store.setPreferencePassword("a long passphrase", "olga");
  size_t before = f.tool.writes();
  // Changing only the name means reading the record first, to keep the password in it. If a
  // refused read were taken for an empty record, the write would replace the password with
  // nothing.
  f.tool.mode = FakeTool::Mode::DenyReads;
  f.store.setPreferenceUserName("mallory");
  f.store.setPreferenceDynamicDNSUserName("mallory");
  EXPECT_EQ(f.tool.writes(), before);
  EXPECT_EQ(agentReading(f).password, "a long passphrase");
}

TEST(PaneSettingsStore, UnreadableSeedWordsStopAccountWritesWithTheAlert) {
  StoreFixture f;
  // A second store shares the tool and the callbacks of the fixture, so its writes and alerts are
  // counted there. Only the source of the seed words differs.
  PaneSettingsStore::Options o = f.options();
  o.seedWords = [] { return std::optional<CredentialSeedWords>(); };
  PaneSettingsStore store(f.tool, o);
  store.setPreferencePassword("a long passphrase", "olga");
  EXPECT_EQ(f.tool.writes(), 0u);
  EXPECT_EQ(f.alerts, 1);
}

TEST(PaneSettingsStore, DecoysAreScrambledRandomTextOfTheValuesLength) {
  for (size_t length : {0, 1, 17, 64}) {
    SCOPED_TRACE(length);
    // A new fixture restarts the random numbers at 0 for each length, as the reference expects.
    // The reference is told only the length, so a match shows that the decoy does not depend on
    // the value's characters.
    StoreFixture f;
    EXPECT_EQ(hexStringWithData(f.store.decoyFor(std::string(length, 'p'))), oracle({"decoy", std::to_string(length)}).at(0))
        << "decoy differs from the reference";
  }
  // Beside the record, never the value itself; an empty password has an empty decoy.
  StoreFixture f;
  f.store.setPreferencePassword("", "olga");
  EXPECT_EQ(f.stored("prefPasswordkey"), "b''");
  EXPECT_EQ(agentReading(f).password, "");
}

TEST(PaneSettingsStore, LogsOfARefusedRecordWriteHideTheRecord) {
  StoreFixture f;
  f.tool.mode = FakeTool::Mode::Marker;
  f.store.setPreferencePassword("a long passphrase", "olga");
  std::string log = f.log();
  EXPECT_NE(log.find("<redacted>"), std::string::npos) << log;
  EXPECT_EQ(log.find("passphrase"), std::string::npos) << log;
  // Looks for data printed as an angle bracket followed by eight hex digits. The placeholder
  // <redacted> does not match, because its first letter is not a hex digit.
  EXPECT_FALSE(std::regex_search(log, std::regex("<[0-9a-fA-F]{8}"))) << "entry bytes in the log: " << log;
  // The entry must still say which operation failed; hiding the record may not hide that.
  EXPECT_NE(log.find("writePrefs"), std::string::npos) << log;
}

TEST(PaneSettingsStore, MonitorSwitchesLiveInTheUsersOwnDomain) {
  StoreFixture f;
  // The defaults are on for update checks and off for notifications. Each is then set to the
  // opposite, so the values read from the file cannot be mistaken for defaults.
  EXPECT_TRUE(f.store.preferenceAutomaticallyCheckForUpdates());
  EXPECT_FALSE(f.store.preferencePostNotifications());
  f.store.setPreferenceAutomaticallyCheckForUpdates(false);
  f.store.setPreferencePostNotifications(true);
  // These switches are in a file of their own in another folder and are written without the helper
  // tool, as the empty request list confirms.
  std::string file = (f.folder.path() / "home-prefs" / (std::string(kMonitorPreferenceDomain) + ".plist")).string();
  EXPECT_EQ(oracle({"read", file, kAutomaticallyCheckForUpdatesKey}).at(0), "False");
  EXPECT_EQ(oracle({"read", file, kPostNotificationsKey}).at(0), "True");
  EXPECT_TRUE(f.tool.requests.empty());
}

}  // namespace
}  // namespace ha
