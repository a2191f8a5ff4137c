// labels: unit
#include "platform/crash_reports.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <vector>

#include "base/value.h"
#include "support/temp_root.h"

// Checks how crash reports are written, dated and limited in number, in a folder under a temporary
// root. writeCrashReport creates the folder when needed and names each file by program and pid.
// newestCrashReportDate then finds a program's latest report by modification time, which the tests
// set with utimes so that the expected date is exact. The last test sorts signals by whether they
// dump core.
TEST(CrashReports, NewestReportOfTheProgramGivesTheDate) {
  ha::test::TempRoot root;
  std::string folder = root / "reports";
  EXPECT_FALSE(ha::newestCrashReportDate("HalvoAgentRemote", folder));  // no folder

  auto path =
      ha::writeCrashReport({"HalvoAgentRemote", 4242, SIGSEGV, true, "com.velltechnologies.halvoagent"}, folder);
  ASSERT_TRUE(path);
  std::string text = ha::test::readTextFile(*path);
  EXPECT_NE(text.find("Signal: 11 (SIGSEGV)"), std::string::npos) << text;
  EXPECT_NE(text.find("[4242]"), std::string::npos) << text;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(path->rfind(folder + "/HalvoAgentRemote_", 0), 0u);
  EXPECT_TRUE(path->ends_with("_4242.crash"));

  // Dated by modification time; other programs' reports and other files do not count.
  struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(path->c_str(), times), 0);
  ASSERT_TRUE(ha::writeCrashReport({"HalvoAgentMonitor", 1, SIGABRT, false, ""}, folder));
  ASSERT_TRUE(ha::test::writeTextFile(folder + "/HalvoAgentRemote_notes.txt", "x"));
  auto date = ha::newestCrashReportDate("HalvoAgentRemote", folder);
  ASSERT_TRUE(date);
  EXPECT_EQ(*date, 1000000000 - ha::kSecondsFrom1970To2001);
}

TEST(CrashReports, KeepsOnlyTheNewestReports) {
  ha::test::TempRoot root;
  std::string folder = root / "reports";
  for (int i = 0; i < ha::kKeptReports + 5; ++i) {
    auto path = ha::writeCrashReport({"Crashy", 100 + i, SIGABRT, false, ""}, folder);
    ASSERT_TRUE(path);
    // Report i is dated 1000000000 + i, so the order of age is fixed even when all are written
    // within the same second.
    struct timeval times[2] = {{1000000000 + i, 0}, {1000000000 + i, 0}};
    ASSERT_EQ(::utimes(path->c_str(), times), 0);
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(folder)) left.push_back(e.path().filename());
  EXPECT_EQ(left.size(), size_t(ha::kKeptReports));
  // The five surplus reports carry pids 100 to 104; both ends of that range are checked.
  for (const auto& name : left) EXPECT_FALSE(name.ends_with("_100.crash") || name.ends_with("_104.crash")) << name;
  auto date = ha::newestCrashReportDate("Crashy", folder);
  ASSERT_TRUE(date);
  EXPECT_EQ(*date, 1000000000 + ha::kKeptReports + 4 - ha::kSecondsFrom1970To2001);
}

TEST(CrashReports, SignalsThatDumpCore) {
  for (int s : {SIGSEGV, SIGABRT, SIGQUIT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
    EXPECT_TRUE(ha::signalDumpsCore(s)) << s;
  for (int s : {SIGTERM, SIGKILL, SIGHUP, SIGINT, SIGPIPE, SIGUSR1, 0}) EXPECT_FALSE(ha::signalDumpsCore(s)) << s;
}
