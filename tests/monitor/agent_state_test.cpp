// labels: unit
#include "monitor/agent_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/running_summary.h"

namespace ha {
namespace {

using Dict = Value::Dictionary;
using Strings = std::vector<std::string>;

// Builds running summaries by hand, turns them into AgentState with fromSummary and compares the
// fields. The first two tests share fullSummary, one reading it as it stands and the other with
// "runstat" switched off; later ones use small dictionaries for wrong types, named numbers and
// empty lists. The last test takes its summary from the agent's own constructRunningSummary, which
// checks that writer and reader agree on keys and types. session makes the short records that the
// hand-built session lists hold.
Value session(const char* address, int32_t commands) {
  return Value::dictionary({{"remote_addr", Value(address)}, {"cmd_ct", Value(commands)}});
}

// A running summary as the agent publishes it, every field of the snapshot filled.
Value fullSummary() {
  // "supAsyTsk" is a number while the other flags here are booleans, so both forms of a flag are
  // covered.
  Dict introspection = {
      {"GUID", Value("ID-1")},
      {"macAddr", Value::array({Value("aa:bb"), Value("cc:dd")})},
      {"platform", Value(int32_t(1))},
      {"osv", Value("6.1")},
      {"arch", Value("x86_64")},
      {"verStr", Value("3.2")},
      {"cmdInt", Value(int32_t(7))},
      {"encReq", Value::boolean(true)},
      {"serFmts", Value::array({Value(int32_t(1)), Value(int32_t(2))})},
      {"supSSL", Value::boolean(true)},
      {"supAsyTsk", Value(int32_t(1))},
  };
  // Several values are chosen to catch mistakes: "alladdr" holds a number among its strings, "trx"
  // does not fit in 32 bits, and "sessioninfo" names S-B before S-A. A test that relies on these
  // details breaks if they are tidied up.
  Dict s = {
      {"runstat", Value::boolean(true)},
      {"startup", Value::date(1000)},
      {"crash", Value::date(900)},
      {"abstart", Value::boolean(true)},
      {"fda", Value::boolean(true)},
      {"svcname", Value("Office")},
      {"host", Value("office.local")},
      {"primeaddr", Value("10.0.0.2")},
      {"alladdr", Value::array({Value("10.0.0.2"), Value(int32_t(5)), Value("fe80::1")})},
      {"port", Value(int32_t(49160))},
      {"introsp", Value::dictionary(introspection)},
      {"totalsct", Value(int64_t(12))},
      {"authsct", Value(int64_t(10))},
      {"abendsct", Value(int64_t(1))},
      {"badlog", Value(int64_t(2))},
      {"trx", Value(int64_t(5000000000))},
      {"ttx", Value(int64_t(7))},
      {"avgSessLen", Value(42.5)},
      {"sessionct", Value(int32_t(99))},  // the counts come from the lists, not these
      {"recenterrorsct", Value(int32_t(99))},
      {"sessioninfo", Value::dictionary({{"S-B", session("10.0.0.9", 3)}, {"S-A", session("10.0.0.8", 4)}})},
      {"recentsessions", Value::array({Value::dictionary({{"R-2", session("1.1.1.2", 1)}}),
                                       Value::dictionary(),  // no key: left out
                                       Value::dictionary({{"R-1", session("1.1.1.1", 2)}})})},
      {"recenterrors", Value::array({Value::dictionary({{"errorMsg", Value("bad")},
                                                        {"errorCode", Value(int32_t(0x80000201))}})})},
  };
  return Value::dictionary(s);
}

TEST(AgentState, ARunningSummaryFillsEveryField) {
  const AgentState s = AgentState::fromSummary(fullSummary());
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.startTime, 1000);
  EXPECT_EQ(s.lastCrashTime, 900);
  EXPECT_TRUE(s.abnormalStartup);
  EXPECT_TRUE(s.fullDiskAccess);
  EXPECT_EQ(s.agentName, "Office");
  EXPECT_EQ(s.hostName, "office.local");
  EXPECT_EQ(s.primaryIPAddress, "10.0.0.2");
  EXPECT_EQ(s.allIPAddresses, (Strings{"10.0.0.2", "fe80::1"}));  // strings only
  EXPECT_EQ(s.portNumber, 49160);
  EXPECT_EQ(s.agentID, "ID-1");
  // The primary address is the first element of the "macAddr" list.
  EXPECT_EQ(s.primaryMacAddress, "aa:bb");
  EXPECT_EQ(s.allMacAddresses, (Strings{"aa:bb", "cc:dd"}));
  EXPECT_EQ(s.platform, "Mac OS X Server");
  EXPECT_EQ(s.osVersion, "6.1");
  EXPECT_EQ(s.architecture, "x86_64");
  EXPECT_EQ(s.agentVersion, "3.2");
  EXPECT_EQ(s.commandInterface, 7);
  EXPECT_TRUE(s.encryptionRequired);
  ASSERT_TRUE(s.supportedSerialFormats);
  EXPECT_EQ(s.supportedSerialFormats->size(), 2u);
  EXPECT_TRUE(s.supportsSSL);
  EXPECT_TRUE(s.supportsAsyncShellTasks);
  // The one flag in this test expected to be false, which shows that flags are not simply all
  // switched on.
  EXPECT_FALSE(s.supportsFileBookmarks);
  EXPECT_EQ(s.aggregateSessionCount, 12);
  EXPECT_EQ(s.aggregateAuthSessionCount, 10);
  EXPECT_EQ(s.aggregateAbendSessionCount, 1);
  EXPECT_EQ(s.aggregateBadLoginCount, 2);
  // Cut to 32 bits, this would read 705032704, so the check proves that the count is carried in 64
  // bits.
  EXPECT_EQ(s.aggregateRxDataCount, 5000000000);
  EXPECT_EQ(s.aggregateTxDataCount, 7);
  EXPECT_EQ(s.avgAuthSessionDuration, 42.5);

  // Active sessions in the dictionary's order, recent ones in the list's order.
  ASSERT_EQ(s.activeSessionCount(), 2);
  // The dictionary orders its keys, so S-A comes first although S-B was written first.
  EXPECT_EQ((*s.activeSessions)[0].sessionKey, "S-A");
  EXPECT_EQ((*s.activeSessions)[0].remoteAddress, "10.0.0.8");
  // Index 1 is S-B, whose record was built with 3 commands.
  EXPECT_EQ((*s.activeSessions)[1].commandCount, 3);
  // The list has three elements, but the empty dictionary has no key to name a session and is
  // dropped.
  ASSERT_EQ(s.recentSessionsCount(), 2);
  EXPECT_EQ((*s.recentSessions)[0].sessionKey, "R-2");
  EXPECT_EQ((*s.recentSessions)[1].sessionKey, "R-1");
  ASSERT_EQ(s.recentErrorsCount(), 1);
  // 0x80000201 is 2147484161 unsigned, which wraps to -2147483135 as int32_t. The cast on the
  // expected side makes the same conversion as the one in fullSummary.
  EXPECT_EQ((*s.recentErrors)[0].find("errorCode")->intValue(), int32_t(0x80000201));  // negative
}

// Starts from the full summary and changes nothing but "runstat", so the missing fields can be due
// to that flag alone and not to absent input.
TEST(AgentState, AStoppedAgentCarriesNothingElse) {
  Value summary = fullSummary();
  summary.set("runstat", Value::boolean(false));
  const AgentState s = AgentState::fromSummary(summary);
  EXPECT_FALSE(s.running);
  // One expression covers five optionals: it is false only if none of them is set.
  EXPECT_FALSE(s.agentName || s.startTime || s.allIPAddresses || s.activeSessions || s.recentErrors);
  EXPECT_EQ(s.aggregateSessionCount, 0);
  // The count methods give 0 when their lists are unset, so callers need not test the optional
  // first.
  EXPECT_EQ(s.activeSessionCount() + s.recentSessionsCount() + s.recentErrorsCount(), 0);

  // The agent's placeholder (an empty dictionary), and anything but a dictionary, too.
  for (const Value& v : {Value::dictionary(), Value(), Value("runstat"), Value::array({Value::boolean(true)})})
    EXPECT_FALSE(AgentState::fromSummary(v).running) << v.describe();
  // "runstat" counts as any number does.
  EXPECT_TRUE(AgentState::fromSummary(Value::dictionary({{"runstat", Value(int32_t(1))}})).running);
}

// A value of the wrong type is neither converted nor treated as a failure of the whole summary:
// its field keeps the default while "runstat" still makes the agent running.
TEST(AgentState, ValuesOfAnotherTypeKeepTheirDefaults) {
  Value summary = Value::dictionary({
      {"runstat", Value::boolean(true)},
      {"startup", Value(1000.0)},       // a number, not a date
      {"svcname", Value(int32_t(3))},   // a number, not a string
      {"port", Value("49160")},         // a string, not a number
      {"alladdr", Value("10.0.0.2")},   // not an array
      {"introsp", Value::dictionary({{"platform", Value("0")}, {"osv", Value(int32_t(6))}})},
      {"sessioninfo", Value::array({session("1.1.1.1", 1)})},  // not a dictionary
      {"recentsessions", Value::dictionary({{"R", session("1.1.1.1", 1)}})},  // not an array
      {"recenterrors", Value::dictionary()},
  });
  const AgentState s = AgentState::fromSummary(summary);
  EXPECT_TRUE(s.running);
  // No conversion takes place: the number 6 does not become the version "6", and the text "0" does
  // not become the name of platform 0.
  EXPECT_FALSE(s.startTime || s.agentName || s.allIPAddresses || s.platform || s.osVersion);
  // The text "49160" is not parsed, so the port stays at 0.
  EXPECT_EQ(s.portNumber, 0);
  EXPECT_FALSE(s.fullDiskAccess);  // no "fda": no full disk access
  // Each of the three lists gets the opposite container, an array for a dictionary or the reverse,
  // and the optional stays unset.
  EXPECT_FALSE(s.activeSessions || s.recentSessions || s.recentErrors);
}

TEST(AgentState, MacAddressesAndNamedNumbers) {
  // Keeps apart an empty list and no list: an empty array gives an empty set of addresses without
  // a primary, while a number leaves both unset. A plain string counts as a list of one.
  struct Case {
    Value mac;
    std::optional<std::string> primary;
    OptionalStrings all;
  };
  const std::vector<Case> cases = {
      {Value("A"), "A", Strings{"A"}},
      {Value::array(), std::nullopt, Strings{}},
      {Value::array({Value("B"), Value("C")}), "B", Strings{"B", "C"}},
      {Value(int32_t(1)), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const AgentState s = AgentState::fromSummary(Value::dictionary(
        {{"runstat", Value::boolean(true)}, {"introsp", Value::dictionary({{"macAddr", c.mac}})}}));
    EXPECT_EQ(s.primaryMacAddress, c.primary) << c.mac.describe();
    EXPECT_EQ(s.allMacAddresses, c.all) << c.mac.describe();
  }

  // 1 is covered by the full summary test. 3 and -1 lie just outside the known range on either
  // side and must give a name all the same.
  const std::vector<std::pair<int32_t, std::string>> platforms = {
      {0, "Mac OS X"}, {2, "iOS"}, {3, "Unknown"}, {-1, "Unknown"}};
  for (const auto& [n, name] : platforms) {
    const AgentState s = AgentState::fromSummary(Value::dictionary(
        {{"runstat", Value::boolean(true)}, {"introsp", Value::dictionary({{"platform", Value(n)}})}}));
    EXPECT_EQ(s.platform, name) << n;
  }
  // These go straight to AgentSessionState::fromRecord, as the mode belongs to a session record
  // and needs no summary around it.
  const std::vector<std::pair<int32_t, std::string>> modes = {
      {0, "NSArchive"}, {1, "Binary plist"}, {2, "XML plist"}, {7, "Unknown"}};
  for (const auto& [n, name] : modes)
    EXPECT_EQ(AgentSessionState::fromRecord("S", Value::dictionary({{"serial_mode", Value(n)}})).serialMode, name);
}

// Unlike the MAC addresses, where an empty array gives an empty list, an empty session container
// leaves the optional unset. Code that reads the lists must therefore test them before use, or ask
// for the count.
TEST(AgentState, EmptySessionListsReadAsNone) {
  const AgentState s = AgentState::fromSummary(Value::dictionary({{"runstat", Value::boolean(true)},
                                                                  {"sessioninfo", Value::dictionary()},
                                                                  {"recentsessions", Value::array()}}));
  EXPECT_FALSE(s.activeSessions);
  EXPECT_FALSE(s.recentSessions);
  EXPECT_EQ(s.activeSessionCount(), 0);
  // A record that is not a dictionary still names its session.
  const AgentSessionState keyOnly = AgentSessionState::fromRecord("S", Value("junk"));
  // The key comes from the first argument and not from the record, so it survives a record that
  // cannot be read.
  EXPECT_EQ(keyOnly.sessionKey, "S");
  EXPECT_FALSE(keyOnly.remoteAddress);
}

// The hand-built summaries above would still pass if the agent renamed a key; this test would
// notice, because both sides of the exchange take part.
TEST(AgentState, ReadsWhatTheAgentPublishes) {
  RunningSummarySnapshot snap;
  snap.startTime = 500;
  snap.serviceName = "Studio";
  snap.port = 49161;
  snap.fullDiskAccess = true;
  snap.allAddresses = {"192.168.1.4"};
  snap.sessionCounter = 3;
  // The outer key becomes the session's key, and the inner dictionary is the record that its
  // fields are read from.
  snap.sessions = Dict{{"G-1", Value::dictionary({{"primary", Value::boolean(true)},
                                                  {"remote_addr", Value("192.168.1.9")},
                                                  {"auth", Value::boolean(true)}})}};
  const AgentState s = AgentState::fromSummary(constructRunningSummary(snap, 0));
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.startTime, 500);
  EXPECT_EQ(s.agentName, "Studio");
  EXPECT_EQ(s.portNumber, 49161);
  EXPECT_TRUE(s.fullDiskAccess);
  EXPECT_EQ(s.allIPAddresses, Strings{"192.168.1.4"});
  EXPECT_EQ(s.aggregateSessionCount, 3);
  ASSERT_EQ(s.activeSessionCount(), 1);
  EXPECT_EQ((*s.activeSessions)[0].remoteAddress, "192.168.1.9");
  EXPECT_TRUE((*s.activeSessions)[0].authenticated);

  // The agent's own summary for a stopped state must read as not running too.
  EXPECT_FALSE(AgentState::fromSummary(notRunningSummary(1)).running);
}

}  // namespace
}  // namespace ha
