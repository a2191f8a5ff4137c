// labels: unit
#include "agent/running_summary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/plist_description.h"
#include "platform/status_file_io.h"
#include "agent/status_file_writer.h"
#include "base/plist.h"
#include "support/temp_dir.h"

using ha::RunningSummarySnapshot;
using ha::Value;
using Description = std::map<std::string, std::string>;

namespace {

// Builds summaries from snapshots and checks which keys appear and with what types, mostly by
// writing the value to a property list in a temporary directory and comparing a text description
// of that file. One fully populated snapshot serves both the complete key check and the flag
// filter, while a default snapshot shows which keys drop out. The last test works on the status
// file itself: a placeholder is made, a real summary replaces it, and a second placeholder call
// has to leave that summary alone.
Value sessionRecord(bool primary) {
  return Value::dictionary({{"primary", Value::boolean(primary)}, {"remote_host", Value("client.local")}});
}

RunningSummarySnapshot fullSnapshot() {
  RunningSummarySnapshot s;
  s.startTime = 800000000.5;
  s.abnormalStartup = true;
  s.lastCrashTime = 799999000.0;
  s.serviceName = "HalvoAgent@box";
  s.hostName = "box.local";
  s.primaryAddress = "192.168.1.2";
  s.allAddresses = {"192.168.1.2", "10.0.0.2"};
  s.port = 49160;
  s.fullDiskAccess = true;
  s.introspection = {{"vers", Value(int32_t(3))}};
  s.sessionCounter = 7;
  s.authSessionCounter = 6;
  s.abendCounter = 1;
  s.badLoginCount = 2;
  // Cut to 32 bits, this sum would leave 5 and the sent count below would leave 0; the full test
  // expects 1099511627781 and 8589934592.
  s.rxBytes = (int64_t(1) << 40) + 5;  // beyond 32 bits
  s.txBytes = (int64_t(1) << 33);
  // Source of the average: (10 + 20) / 2 gives the expected avgSessLen of 15.0.
  s.sessionDurations = {10, 20};
  // Two records go in, but sessionct is expected to be 1: the record whose primary is false is
  // neither listed nor counted.
  s.sessions = Value::Dictionary{{"G-PRIMARY", sessionRecord(true)}, {"G-CHILD", sessionRecord(false)}};
  s.recentSessions = Value::Array{Value::dictionary({{"G-OLD", sessionRecord(true)}})};
  // Set but empty differs from unset: this gives recenterrors as an empty list, while the default
  // snapshot gives no such key.
  s.recentErrors = Value::Array{};
  s.recentSessionsCount = 1;
  s.configureRouter = true;
  s.wanAddress = "203.0.113.9";
  s.wanPort = 50000;
  s.dynamicDNSAllowed = true;
  s.dynamicDNSHostName = "box.example.net";
  return s;
}

// Returns a map from slash-separated key paths to type and value text. A failed write is recorded
// with EXPECT, since ASSERT cannot be used in a function that returns a value.
Description describe(const ha::test::TempDir& dir, const Value& v) {
  std::string path = (dir / "summary.plist").string();
  EXPECT_TRUE(ha::writeStatusPropertyList(path, v, 0644).written);
  return ha::test::describePlistFile(path);
}

}  // namespace

// Every key of a running agent's summary, with the type the settings application reads.
TEST(RunningSummary, FullSummaryHasEveryKeyWithItsType) {
  ha::test::TempDir dir;
  Description d = describe(dir, ha::constructRunningSummary(fullSnapshot(), 4));
  const Description expected = {
      {"format", "xml"},
      {"/runstat", "bool True"},
      {"/startup", "datetime"},
      {"/abstart", "bool True"},
      {"/crash", "datetime"},
      {"/svcname", "str 'HalvoAgent@box'"},
      {"/host", "str 'box.local'"},
      {"/primeaddr", "str '192.168.1.2'"},
      {"/alladdr", "list 2"},
      {"/alladdr/0", "str '192.168.1.2'"},
      {"/port", "int 49160"},
      {"/fda", "bool True"},
      {"/introsp", "dict 1"},
      {"/totalsct", "int 7"},
      {"/authsct", "int 6"},
      {"/abendsct", "int 1"},
      {"/badlog", "int 2"},
      {"/trx", "int 1099511627781"},
      {"/ttx", "int 8589934592"},
      {"/avgSessLen", "float 15.0"},
      {"/sessioninfo", "dict 1"},  // the pool child is left out
      {"/sessioninfo/G-PRIMARY", "dict 2"},
      {"/recentsessions", "list 1"},
      {"/recenterrors", "list 0"},
      {"/sessionct", "int 1"},
      {"/recentsessionsct", "int 1"},
      {"/recenterrorsct", "int 0"},
      {"/WANaddress", "str '203.0.113.9'"},
      {"/WANport", "int 50000"},
      {"/DDNSHostName", "str 'box.example.net'"},
      {"/debuggingSerialNum", "float 4.0"},
  };
  // Only the listed keys are compared, so an extra key passes unnoticed; that is why the child
  // session needs its own check below. A missing key reads as an empty string through operator[]
  // and fails.
  for (const auto& [path, text] : expected) EXPECT_EQ(d[path], text) << path;
  EXPECT_EQ(d.count("/sessioninfo/G-CHILD"), 0u);
}

// A fresh agent: no address, no start time yet, no sessions, no router.
TEST(RunningSummary, OptionalKeysAbsentAndNoAddressIsEmptyString) {
  ha::test::TempDir dir;
  Description d = describe(dir, ha::constructRunningSummary(RunningSummarySnapshot{}, 0));
  EXPECT_EQ(d["/alladdr"], "str ''");
  EXPECT_EQ(d["/sessionct"], "int 0");
  EXPECT_EQ(d["/debuggingSerialNum"], "float 0.0");
  for (const char* absent : {"/startup", "/abstart", "/crash", "/avgSessLen", "/sessioninfo", "/recentsessions",
                             "/recenterrors", "/WANaddress", "/WANport", "/DDNSHostName"})
    EXPECT_EQ(d.count(absent), 0u) << absent;

  // A known external address is shown only while router configuration is on.
  RunningSummarySnapshot s;
  s.wanAddress = "203.0.113.9";
  EXPECT_EQ(ha::constructRunningSummary(s, 0).find("WANaddress"), nullptr);
}

TEST(RunningSummary, NotRunningFormIsExact) {
  ha::test::TempDir dir;
  Description d = describe(dir, ha::notRunningSummary(12));
  // Comparing whole maps makes any extra key fail. The entry with the empty path is the root
  // dictionary.
  EXPECT_EQ(d,
            (Description{
                {"format", "xml"}, {"", "dict 2"}, {"/runstat", "bool False"}, {"/debuggingSerialNum", "float 12.0"}}));
}

TEST(RunningSummary, SerialCountsFromZero) {
  ha::SummarySerial serial;
  EXPECT_EQ(serial.next(), 0.0);
  EXPECT_EQ(serial.next(), 1.0);
}

TEST(RunningSummary, InfoFlagsRemoveTheirParts) {
  // Every case filters this same value, so the filter must leave its input whole: after flags 1
  // drops sessioninfo, flags 2 still expects it.
  Value full = ha::constructRunningSummary(fullSnapshot(), 0);
  const struct {
    // A bit mask: 1 removes sessioninfo, 2 recentsessions, 4 recenterrors, and 7 is all three
    // together.
    uint64_t flags;
    bool sessions, recentSessions, recentErrors;
  } cases[] = {{0, true, true, true},
               {1, false, true, true},
               {2, true, false, true},
               {4, true, true, false},
               {7, false, false, false}};
  for (const auto& c : cases) {
    Value v = ha::filterRunningSummary(full, c.flags);
    EXPECT_EQ(v.find("sessioninfo") != nullptr, c.sessions) << c.flags;
    EXPECT_EQ(v.find("recentsessions") != nullptr, c.recentSessions) << c.flags;
    EXPECT_EQ(v.find("recenterrors") != nullptr, c.recentErrors) << c.flags;
    // The count outlives the list it describes, even with flags 7.
    EXPECT_NE(v.find("sessionct"), nullptr);
  }
}

// At start a missing status file becomes an empty dictionary in XML; an existing one stays.
TEST(RunningSummary, PlaceholderOnlyWhenMissing) {
  ha::test::TempDir dir;
  std::string path = (dir / ".ha_running_status").string();
  ASSERT_TRUE(ha::ensureStatusFilePlaceholder(path));
  EXPECT_EQ(ha::test::describePlistFile(path), (Description{{"format", "xml"}, {"", "dict 0"}}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits but keeps set-id and sticky bits, so the mode must be
  // exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_TRUE(ha::writeStatusPropertyList(path, ha::notRunningSummary(1), 0644).written);
  ASSERT_TRUE(ha::ensureStatusFilePlaceholder(path));
  EXPECT_EQ(ha::test::describePlistFile(path)["/runstat"], "bool False");
}
