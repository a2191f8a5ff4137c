// labels: unit parser
#include "agent/recent_lists.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/plist_description.h"
#include "agent/recent_error_codes.h"
#include "agent/status_files.h"
#include "base/plist.h"
#include "platform/bundle.h"
#include "support/temp_dir.h"
#include "support/temp_root.h"

using ha::Value;
using Description = std::map<std::string, std::string>;

namespace {

// Checks the recent-error and recent-session lists through the agent's status files, and the free
// functions that filter, clean, read and write such lists. The fixture gives the status files a
// temporary folder and hands them the limits and the clock as callbacks, so a test can change a
// limit between two calls. Tests built on it call start() first, record entries, and then read the
// property lists back from disk as maps from a path to a short description.
struct Fixture {
  ha::test::TempDir dir;
  ha::Bundle bundle{std::string(HA_SOURCE_DIR) + "/resources"};
  size_t errorsLimit = 5;
  size_t sessionsLimit = 10;
  double now = 800000000;
  // Members are built in declaration order, so dir and bundle must stay above. The callbacks
  // capture this, which ties them to the address of this one fixture.
  ha::AgentStatusFiles files{{.folder = dir.path().string(),
                              .snapshot = [] { return ha::RunningSummarySnapshot{}; },
                              .recentSessionsLimit = [this] { return sessionsLimit; },
                              .recentErrorsLimit = [this] { return errorsLimit; },
                              .nowSince2001 = [this] { return now; }},
                             bundle};
};

// The four keys are what a stored record is later described by as "dict 4".
Value session(int64_t rx, int64_t tx, const char* role = "Client", bool primary = true) {
  return Value::dictionary(
      {{"rx_ct", Value(rx)}, {"tx_ct", Value(tx)}, {"remote_role", Value(role)}, {"primary", Value::boolean(primary)}});
}

}  // namespace

// With a limit of 5 the sixth error pushes the oldest out of the file and of the summary.
TEST(RecentErrors, LimitDropsTheOldest) {
  Fixture f;
  f.files.start();
  // Codes run from 257 to 262. With room for five, error 6 (262) ends at index 0 and error 2 (258)
  // at index 4.
  for (int i = 1; i <= 6; ++i) f.files.recordRecentError(256 + i, "error " + std::to_string(i));
  // The status file is read below, so outstanding work has to be finished first; tests that read
  // just a list file do without this wait.
  f.files.waitUntilIdle();

  Description d = ha::test::describePlistFile(f.files.recentErrorsPath());
  EXPECT_EQ(d[""], "list 5");
  EXPECT_EQ(d["/0/errorMsg"], "str 'error 6'");  // newest first
  EXPECT_EQ(d["/0/errorCode"], "int 262");
  EXPECT_EQ(d["/0/timeStamp"], "datetime");
  EXPECT_EQ(d["/4/errorMsg"], "str 'error 2'");

  Description status = ha::test::describePlistFile(f.files.statusFilePath());
  EXPECT_EQ(status["/recenterrors"], "list 5");
  EXPECT_EQ(status["/recenterrorsct"], "int 5");
  EXPECT_EQ(status["/recenterrors/4/errorMsg"], "str 'error 2'");
}

// Reports by row: localized text, formats filled, recovery notices stored negative.
TEST(RecentErrors, CodesTextsAndRecoveryNotices) {
  Fixture f;
  f.files.start();
  f.files.recordRecentError(ha::RecentError::RecoveredFromRouterError);
  f.files.recordRecentError(ha::RecentError::BadLogin, {"192.0.2.7"});
  f.files.recordRecentError(ha::RecentError::AbnormalStartup);
  Description d = ha::test::describePlistFile(f.files.recentErrorsPath());
  // Rows come newest first, so the last error recorded is row 0 and the recovery notice, recorded
  // first, is row 2.
  EXPECT_EQ(d["/0/errorCode"], "int 1");
  EXPECT_EQ(d["/0/errorMsg"],
            "str " + std::string("'") + f.bundle.localizedString("STATUS_ERROR_ABNORMAL_STARTUP") + "'");
  EXPECT_EQ(d["/1/errorCode"], "int 257");
  EXPECT_NE(d["/1/errorMsg"].find("192.0.2.7"), std::string::npos);
  // As 32 bits this is 0x80000300: the sign bit set on top of 768.
  EXPECT_EQ(d["/2/errorCode"], "int -2147482880");
}

// Every key of the code table has a text, and a format has places for its arguments.
TEST(RecentErrors, EveryKeyHasItsText) {
  ha::Bundle bundle(std::string(HA_SOURCE_DIR) + "/resources");
  for (const ha::RecentErrorRow& row : ha::recentErrorTable()) {
    std::string text = bundle.localizedString(row.key);
    // A lookup that gives back the key itself counts as a missing text.
    EXPECT_NE(text, row.key) << row.key;
    EXPECT_EQ(text.find("%@") != std::string::npos, row.isFormat) << row.key;
    // Comparing addresses also shows that no two rows share an error value: the lookup could
    // return just one of them, and the other would fail here.
    EXPECT_EQ(&ha::recentErrorRow(row.error), &row) << row.key;
  }
  EXPECT_EQ(ha::recentErrorRow(ha::RecentError::RecoveredFromDDNSError).code, -2147483136);
}

TEST(RecentSessions, OnlyPrimarySessionsWithTrafficAndNotTheMonitor) {
  const struct {
    Value record;
    const char* guid;
    bool recorded;
  } cases[] = {
      {session(10, 0), "G1", true},
      {session(0, 10), "G2", true},
      {session(0, 0), "G3", false},
      {session(10, 10, "Monitor"), "G4", false},
      {session(10, 10, "Client", false), "G5", false},
      {session(10, 10), "", false},
      {Value("not a record"), "G6", false},
  };
  for (const auto& c : cases) {
    // A fresh list per case keeps the limit of 10 and earlier records from affecting the result.
    Value::Array list;
    EXPECT_EQ(ha::addRecentConnectionInfo(list, c.record, c.guid, 10), c.recorded) << c.guid;
    EXPECT_EQ(list.size(), c.recorded ? 1u : 0u) << c.guid;
  }
}

// A lower limit shortens the list at the next recorded session, not before.
TEST(RecentSessions, LoweredLimitAppliesAtTheNextInsertion) {
  Fixture f;
  f.files.start();
  for (int i = 0; i < 10; ++i) f.files.recordEndedSession(session(1, 1), "G" + std::to_string(i));
  f.sessionsLimit = 5;
  // Changing the limit alone drops nothing, because trimming is part of recording.
  EXPECT_EQ(f.files.recentSessions().size(), 10u);
  f.files.recordEndedSession(session(1, 1), "G-NEW");
  Description d = ha::test::describePlistFile(f.files.recentSessionsPath());
  EXPECT_EQ(d[""], "list 5");
  // Each entry is a dictionary of one key, the session's guid, that holds the record.
  EXPECT_EQ(d["/0"], "dict 1");
  EXPECT_EQ(d["/0/G-NEW"], "dict 4");
  // After the insertion the list is G-NEW, G9, G8, G7, G6, so G6 is the oldest one kept.
  EXPECT_EQ(d.count("/4/G6"), 1u);

  // The lists survive a restart.
  ha::AgentStatusFiles again({.folder = f.dir.path().string()}, f.bundle);
  again.start();
  // The second object shares nothing with the first but the folder, so its five entries come from
  // the file.
  EXPECT_EQ(again.recentSessions().size(), 5u);
}

// Client-supplied text in a record cannot break the list file.
TEST(RecentSessions, ClientTextIsSanitizedBeforeItIsStored) {
  Fixture f;
  f.files.start();
  Value record = session(1, 1);
  record.set("remote_desc", Value(std::string("evil\x01\x1b[0m") + std::string(2000, 'x')));
  f.files.recordEndedSession(record, "G\x02");
  Description d = ha::test::describePlistFile(f.files.recentSessionsPath());
  ASSERT_EQ(d[""], "list 1");
  // The guid is cleaned too: its control character becomes U+FFFD in the dictionary key.
  std::string desc = d["/0/G\uFFFD/remote_desc"];
  // Searching backwards from position 0 makes this a prefix test, so the long run of x is not
  // compared here.
  EXPECT_EQ(desc.rfind("str 'evil\uFFFD\uFFFD[0m", 0), 0u) << desc;
}

TEST(ClientText, ForbiddenCharactersReplacedAndLengthCapped) {
  const std::string r = "\xEF\xBF\xBD";
  // Malformed bytes are replaced one by one (the surrogate's three bytes give three marks), while
  // U+FFFE is well formed and gives one. The NUL row passes its length, as a plain literal would
  // end at the NUL, and the bell literal is split so that the "e" of "esc" is not read as part of
  // the hex escape. The cap counts bytes: 1023 letters and a two-byte character make 1025, so the
  // whole character goes and 1023 remain.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
      {std::string("nul\0x", 5), "nul" + r + "x"},
      {"bell\x07"
       "esc\x1b",
       "bell" + r + "esc" + r},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xC3", "bad" + r},       // cut sequence
      {"\xC0\xAF", r + r},          // overlong
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xEF\xBF\xBE", r},          // U+FFFE
      {std::string(1030, 'a'), std::string(1024, 'a')},
      {std::string(1023, 'a') + "\xC3\xA9", std::string(1023, 'a')},  // not cut inside a character
  };
  for (const auto& c : cases) EXPECT_EQ(ha::sanitizeClientText(c.in), c.out) << c.in.substr(0, 20);
  EXPECT_EQ(ha::sanitizeClientValue(Value(int32_t(5))), Value(int32_t(5)));
}

TEST(RecentLists, FileOfTheWrongTypeReadsAsMissing) {
  ha::test::TempDir dir;
  std::string path = (dir / ".ha_running_errors").string();
  EXPECT_FALSE(ha::readRecentList(path));
  ASSERT_TRUE(ha::writePropertyListFile(path, Value::dictionary({{"a", Value("b")}}), ha::PlistFormat::XML));
  EXPECT_FALSE(ha::readRecentList(path));
  ASSERT_TRUE(ha::test::writeTextFile(path, "not a property list"));
  EXPECT_FALSE(ha::readRecentList(path));
  ASSERT_TRUE(ha::writeRecentList(path, Value::Array{Value("x")}));
  EXPECT_EQ(ha::readRecentList(path)->size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the set-id and sticky bits in the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The status file through the agent's calls: placeholder, running summary, not-running form.
TEST(AgentStatusFiles, PlaceholderThenSummaryThenNotRunning) {
  Fixture f;
  f.files.start();
  EXPECT_EQ(ha::test::describePlistFile(f.files.statusFilePath())[""], "dict 0");
  f.files.writeRunningSummary(true);
  f.files.waitUntilIdle();
  EXPECT_EQ(ha::test::describePlistFile(f.files.statusFilePath())["/runstat"], "bool True");
  EXPECT_EQ(f.files.runningSummary(ha::kSummaryOmitRecentErrors).find("recenterrors"), nullptr);
  f.files.writeRunningSummary(false);
  // Read without a wait, so the not-running form must be on disk when the call returns.
  Description d = ha::test::describePlistFile(f.files.statusFilePath());
  EXPECT_EQ(d.size(), 4u);  // format, root, two keys
  EXPECT_EQ(d["/runstat"], "bool False");
  EXPECT_EQ(d["/debuggingSerialNum"].rfind("float ", 0), 0u);
}
