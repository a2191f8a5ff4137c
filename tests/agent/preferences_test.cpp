// labels: unit
#include "agent/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "base/plist.h"
#include "platform/preference_domain.h"
#include "support/temp_root.h"

using ha::Preferences;
using ha::Value;
namespace key = ha::prefkey;

namespace {

// Checks how the agent's preferences turn stored values into usable settings: defaults for missing
// or wrongly typed values, limits for numbers, and values the reader makes or migrates itself.
// Each test builds this fixture, stores raw values through set() straight into the domain and
// reads them back through prefs, so the reader is tested apart from its own setters. Where a value
// must have been stored, a second PreferenceDomain of the same name or the raw domain is asked.
// The members depend on one another in declaration order: tunables needs root, and prefs needs
// domain, tunables and guids.
struct Fixture {
  ha::test::TempRoot root;
  ha::PreferenceDomain domain{ha::kPrefPaneDomain};
  std::string tunables = root / "ha_public.plist";
  int guids = 0;
  // The generator is replaced by a counter, so a test can tell from the number how many
  // identifiers have been made.
  Preferences prefs{domain, tunables, [this] { return "GUID-" + std::to_string(++guids); }};

  // An empty optional removes the key, which is how the tests bring about the "missing" case.
  void set(const char* k, std::optional<Value> v) { ASSERT_TRUE(domain.setValue(k, std::move(v))); }
};

}  // namespace

// One row per key and case: what is stored (nothing = missing) and what the reader gives.
TEST(Preferences, EveryKeyWithItsDefaultTypeAndBounds) {
  Fixture f;
  using Reader = std::function<double(Preferences&)>;
  // The readers all return double, so one table can hold every kind of result: numbers as they
  // are, booleans as 0 or 1, lists as their size.
  Reader clientTimeout = [](Preferences& p) { return p.preferenceClientTimeout(); };
  Reader connections = [](Preferences& p) { return p.preferenceRecentConnectionsLimit(); };
  Reader errors = [](Preferences& p) { return p.preferenceRecentErrorsLimit(); };
  Reader secure = [](Preferences& p) { return p.preferenceRequireSecureConnections(); };
  Reader compatible = [](Preferences& p) { return p.preferenceBackwardsCompatibleSecurity(); };
  Reader strength = [](Preferences& p) { return p.preferenceEncryptionStrength(); };
  Reader useWhitelist = [](Preferences& p) { return p.preferenceUseVolumeWhitelist(); };
  Reader whitelist = [](Preferences& p) { return double(p.preferenceVolumeWhitelist().size()); };
  Reader useDS = [](Preferences& p) { return p.preferenceUseDirectoryServices(); };
  Reader limit = [](Preferences& p) { return p.preferenceLimitToDomains(); };
  Reader domains = [](Preferences& p) { return double(p.preferenceDirectoryServicesDomains().size()); };
  Reader router = [](Preferences& p) { return p.preferenceConfigureRouter(); };
  Reader ddns = [](Preferences& p) { return p.preferenceUseDynamicDNS(); };
  Reader service = [](Preferences& p) { return p.preferenceDynamicDNSService(); };
  Reader wan = [](Preferences& p) { return p.preferenceWANPort(); };
  // For optional results the table compares only presence: 1 when a value of the right type is
  // stored, 0 otherwise.
  Reader hostName = [](Preferences& p) { return double(p.preferenceDynamicDNSHostName().has_value()); };
  Reader mapping = [](Preferences& p) { return double(p.preferencePortMapping().has_value()); };
  Reader ddnsAccount = [](Preferences& p) { return double(p.preferenceDynamicDNSStatistics().has_value()); };
  // The second entry is an empty dictionary, yet the expected size is 2: the reader does not drop
  // entries for lacking a path.
  Value list = Value::array({Value::dictionary({{"volumePath", Value("/media/a")}}), Value::dictionary()});

  // Numbers outside the limits move to the nearest one: a client timeout of 5 gives 30 and 20000
  // gives 9999. A wrong type gives the default instead, so the text "600" reads as 180. Defaults
  // differ between booleans: the text "YES" leaves secure connections off, while "NO" leaves
  // backwards-compatible security on. The WAN port keeps the low 16 bits, so 0x10000 + 8080 reads
  // as 8080.
  const struct {
    const char* key;
    std::optional<Value> stored;
    Reader read;
    double expected;
  } rows[] = {
      {key::kClientTimeout, std::nullopt, clientTimeout, 180},
      {key::kClientTimeout, Value(int32_t(5)), clientTimeout, 30},
      {key::kClientTimeout, Value(int32_t(20000)), clientTimeout, 9999},
      {key::kClientTimeout, Value(int32_t(600)), clientTimeout, 600},
      {key::kClientTimeout, Value(45.5), clientTimeout, 45.5},
      {key::kClientTimeout, Value("600"), clientTimeout, 180},
      {key::kRecentConnectionsLimit, std::nullopt, connections, 10},
      {key::kRecentConnectionsLimit, Value(int32_t(3)), connections, 5},
      {key::kRecentConnectionsLimit, Value(int32_t(-3)), connections, 5},
      {key::kRecentConnectionsLimit, Value(int32_t(25)), connections, 25},
      {key::kRecentConnectionsLimit, Value(int32_t(70000)), connections, 65535},
      {key::kRecentErrorsLimit, std::nullopt, errors, 10},
      {key::kRecentErrorsLimit, Value(int32_t(3)), errors, 5},
      {key::kRecentErrorsLimit, Value("20"), errors, 10},
      {key::kRequireSecureConnections, std::nullopt, secure, 0},
      {key::kRequireSecureConnections, Value::boolean(true), secure, 1},
      {key::kRequireSecureConnections, Value("YES"), secure, 0},
      {key::kBackwardsCompatibleSecurity, std::nullopt, compatible, 1},
      {key::kBackwardsCompatibleSecurity, Value::boolean(true), compatible, 1},
      {key::kBackwardsCompatibleSecurity, Value::boolean(false), compatible, 0},
      {key::kBackwardsCompatibleSecurity, Value(int32_t(0)), compatible, 0},
      {key::kBackwardsCompatibleSecurity, Value(int32_t(256)), compatible, 0},  // low 8 bits
      {key::kBackwardsCompatibleSecurity, Value(int32_t(257)), compatible, 1},
      {key::kBackwardsCompatibleSecurity, Value("NO"), compatible, 1},
      {key::kEncryptionStrength, std::nullopt, strength, 1024},
      {key::kEncryptionStrength, Value(int32_t(256)), strength, 512},
      {key::kEncryptionStrength, Value(int32_t(2048)), strength, 2048},
      {key::kUseVolumeWhitelist, Value::boolean(true), useWhitelist, 1},
      {key::kUseVolumeWhitelist, std::nullopt, useWhitelist, 0},
      {key::kVolumeWhitelist, list, whitelist, 2},
      {key::kVolumeWhitelist, Value("x"), whitelist, 0},
      {"prefVolumeWhitelistkey", list, whitelist, 0},  // the key ends in a capital K
      {key::kUseDirectoryServices, Value::boolean(true), useDS, 1},
      {key::kUseDirectoryServices, Value::data(ha::Bytes{1}), useDS, 0},
      {key::kLimitToDomains, Value::boolean(true), limit, 1},
      {key::kLimitToDomains, std::nullopt, limit, 0},
      {key::kDirectoryServicesDomains, Value::array({Value("/Local/Default")}), domains, 1},
      {key::kDirectoryServicesDomains, Value::dictionary(), domains, 0},
      {key::kConfigureRouter, Value::boolean(true), router, 1},
      {key::kConfigureRouter, std::nullopt, router, 0},
      {key::kUseDynamicDNS, Value::boolean(true), ddns, 1},
      {key::kUseDynamicDNS, Value("1"), ddns, 0},
      {key::kDynamicDNSService, std::nullopt, service, 0},
      {key::kDynamicDNSService, Value(int32_t(-4)), service, 0},
      {key::kDynamicDNSService, Value(int32_t(3)), service, 3},
      {key::kWANPort, std::nullopt, wan, 0},
      {key::kWANPort, Value(int32_t(0x10000 + 8080)), wan, 8080},
      {key::kDynamicDNSHostName, Value("host.example.org"), hostName, 1},
      {key::kDynamicDNSHostName, Value(int32_t(1)), hostName, 0},
      {key::kPortMapping, Value::dictionary({{"port", Value(int32_t(1))}}), mapping, 1},
      {key::kPortMapping, Value::array(), mapping, 0},
      {key::kDynamicDNSStatistics, Value::data(ha::Bytes{9, 9}), ddnsAccount, 1},
      {key::kDynamicDNSStatistics, Value("secret"), ddnsAccount, 0},
  };
  for (const auto& row : rows) {
    f.set(row.key, row.stored);
    // Comparing doubles exactly is sound here: whole numbers of this size and 45.5 have exact
    // binary forms.
    EXPECT_EQ(row.read(f.prefs), row.expected) << row.key << " = " << (row.stored ? row.stored->describe() : "missing");
    // Removes the key again, so that a row never sees what an earlier row stored under another
    // key.
    f.set(row.key, std::nullopt);
  }
}

// The two keys are tested together because each reader's answer can depend on the other's stored
// value.
TEST(Preferences, PortTypeAndPort) {
  Fixture f;
  const struct {
    // A type that is missing or not a number is worked out from the port: with 9000 stored it
    // becomes 1, with 0 or no port it becomes 0.
    std::optional<Value> type, port;
    // The port counts only with type 1. A stored type 0 hides the 9000 beside it, and type 1
    // without a usable port reads as port 0. 0x10000 + 548 keeps its low 16 bits, 548.
    uint16_t expectedType, expectedPort;
  } rows[] = {
      {std::nullopt, std::nullopt, 0, 0},
      {std::nullopt, Value(int32_t(9000)), 1, 9000},  // type missing, a port stored
      {std::nullopt, Value(int32_t(0)), 0, 0},
      {Value(int32_t(0)), Value(int32_t(9000)), 0, 0},  // automatic: the system chooses
      {Value(int32_t(1)), Value(int32_t(9000)), 1, 9000},
      {Value(int32_t(1)), std::nullopt, 1, 0},
      {Value(int32_t(1)), Value(int32_t(0x10000 + 548)), 1, 548},  // low 16 bits
      {Value("1"), Value(int32_t(9000)), 1, 9000},                 // a type that is not a number
      {Value(int32_t(1)), Value("9000"), 1, 0},
  };
  for (const auto& row : rows) {
    // Both keys are written on each pass, and an empty one is removed, so nothing carries over
    // from the row before.
    f.set(key::kPortType, row.type);
    f.set(key::kPort, row.port);
    EXPECT_EQ(f.prefs.preferencePortType(), row.expectedType)
        << (row.type ? row.type->describe() : "-") << " " << (row.port ? row.port->describe() : "-");
    EXPECT_EQ(f.prefs.preferencePort(), row.expectedPort)
        << (row.type ? row.type->describe() : "-") << " " << (row.port ? row.port->describe() : "-");
  }
}

TEST(Preferences, AgentIdentifierIsMadeOnceAndKept) {
  Fixture f;
  EXPECT_EQ(f.prefs.preferenceAgentID(), "GUID-1");
  // A second call that made another identifier would return GUID-2, so the repeated GUID-1 shows
  // that the stored one is used.
  EXPECT_EQ(f.prefs.preferenceAgentID(), "GUID-1");
  ha::PreferenceDomain other(ha::kPrefPaneDomain);
  // Reads through a separate domain object, so the identifier must have been stored and not just
  // remembered by prefs.
  EXPECT_EQ(*other.stringValue(key::kAgentID), "GUID-1");
  f.set(key::kAgentID, Value(int32_t(5)));  // not a string: a new one
  EXPECT_EQ(f.prefs.preferenceAgentID(), "GUID-2");

  // With the key gone, the reader built next has to make an identifier of its own.
  f.set(key::kAgentID, std::nullopt);
  // Without a generator argument, Preferences uses its built-in one.
  Preferences standard(f.domain, f.tunables);
  std::string id = standard.preferenceAgentID();
  // The length of a UUID in text form: 32 hex digits and four hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(standard.preferenceAgentID(), id);
}

TEST(Preferences, AgentName) {
  Fixture f;
  EXPECT_EQ(f.prefs.preferenceAgentName("Studio", {"10.0.0.2"}), "HalvoAgent@Studio");
  EXPECT_EQ(f.prefs.preferenceAgentName("", {"127.0.0.1", "fe80::1", "10.0.0.2"}), "HalvoAgent@10.0.0.2");
  // With nothing but loopback to choose from, the address is returned bare, without the
  // "HalvoAgent@" prefix.
  EXPECT_EQ(f.prefs.preferenceAgentName(std::nullopt, {"127.0.0.1"}), "127.0.0.1");
  f.set(key::kAgentName, Value("Office Mac"));
  // A stored name wins over the computer name and is used as it stands, with no prefix.
  EXPECT_EQ(f.prefs.preferenceAgentName("Studio", {}), "Office Mac");
}

TEST(Preferences, WritersStoreAtOnce) {
  Fixture f;
  ASSERT_TRUE(f.prefs.setPreferenceWANPort(8080));
  ASSERT_TRUE(f.prefs.setPreferencePortMapping({{"externalPort", Value(int32_t(8080))}}));
  ASSERT_TRUE(f.prefs.setLastCrashReportedDate(12345));
  // A new domain object reads back what the setters wrote. The test makes no separate call to
  // save, so each setter must have done so itself.
  ha::PreferenceDomain reader(ha::kPrefPaneDomain);
  ha::Preferences other(reader, f.tunables);
  EXPECT_EQ(other.preferenceWANPort(), 8080);
  EXPECT_EQ(other.preferencePortMapping()->at("externalPort").intValue(), 8080);
  EXPECT_EQ(*other.lastCrashReportedDate(), 12345);  // XML dates keep whole seconds
  // None of the three setters touched this key, so its reader must report it as absent.
  EXPECT_FALSE(other.preferenceStatistics());
}

TEST(Preferences, LegacyDefaultUserFolderIsMigratedOnce) {
  Fixture f;
  std::string legacy = f.root / "Volumes/Data/Users";
  // The folder has to exist: further down, a path to a missing folder is not migrated.
  ASSERT_EQ(std::system(("mkdir -p '" + legacy + "'").c_str()), 0);

  // Nothing to migrate: the standard answers, nothing stored.
  EXPECT_FALSE(f.prefs.preferenceUseDefaultUserPath());
  EXPECT_EQ(f.prefs.preferenceDefaultUserPath(), "/home");
  for (const char* path : {"/home", "/Users", "/no/such/folder"}) {
    // prefs was built before this file existed and is not rebuilt, so the reader must look at the
    // tunables file when it is asked, not only at construction.
    ASSERT_TRUE(ha::writePropertyListFile(f.tunables, Value::dictionary({{"Default_User_Path", Value(path)}}),
                                          ha::PlistFormat::XML));
    EXPECT_FALSE(f.prefs.preferenceUseDefaultUserPath()) << path;
    EXPECT_EQ(f.prefs.preferenceDefaultUserPath(), "/home") << path;
  }
  // Checked on the raw domain: a reader that stored its standard answer would fix it there, and
  // the migration below could no longer happen.
  EXPECT_FALSE(f.domain.copyValue(key::kUseDefaultUserPath));

  ASSERT_TRUE(ha::writePropertyListFile(f.tunables, Value::dictionary({{"Default_User_Path", Value(legacy)}}),
                                        ha::PlistFormat::XML));
  // Asking for the path alone sets off the migration. The next two expectations show that it
  // stores both the path and the switch.
  EXPECT_EQ(f.prefs.preferenceDefaultUserPath(), legacy);
  EXPECT_EQ(*f.domain.stringValue(key::kDefaultUserPath), legacy);
  EXPECT_EQ(*f.domain.booleanValue(key::kUseDefaultUserPath), true);
  EXPECT_TRUE(f.prefs.preferenceUseDefaultUserPath());

  // Once stored, the preferences win: the user switches the folder off and it stays off.
  ASSERT_TRUE(f.prefs.setPreferenceUseDefaultUserPath(false));
  // The tunables file still names the legacy folder, so a migration that ran again would turn the
  // switch back on.
  EXPECT_FALSE(f.prefs.preferenceUseDefaultUserPath());
  // The path is kept and still returned while the switch is off; callers have to ask for the
  // switch separately.
  EXPECT_EQ(f.prefs.preferenceDefaultUserPath(), legacy);
  f.set(key::kDefaultUserPath, Value(int32_t(1)));  // not a string
  // An unusable stored path gives the standard folder. It does not start the migration again,
  // although the tunables file still names the legacy one.
  EXPECT_EQ(f.prefs.preferenceDefaultUserPath(), "/home");
  f.set(key::kUseDefaultUserPath, Value("YES"));  // not a boolean
  EXPECT_FALSE(f.prefs.preferenceUseDefaultUserPath());
}
