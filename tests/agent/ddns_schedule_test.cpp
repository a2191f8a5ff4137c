// labels: unit
#include "agent/ddns_schedule.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/ddns/ddns_freedns_updater.h"
#include "agent/ddns/ddns_updater.h"
#include "agent/ddns_account.h"
#include "agent/virtual_timers.h"
#include "base/console_log.h"
#include "support/temp_dir.h"

namespace ha {
namespace {

using test::VirtualTimers;
using E = RecentError;

// Runs DDNSSchedule on a virtual clock, so that hours of waiting pass at once and the times of
// rounds can be compared exactly. ScheduleLab supplies the account, the host name and a scripted
// updater, and notes when the updater was called and what was reported. A test fills in the lab,
// calls start() and then advances the clock, which is what makes rounds happen. The last two tests
// need no schedule: they check the provider tags and the enciphered account entry.
constexpr const char* kPassword = "s3cret-Pa55word";

struct Recorded {
  RecentError error;
  double at;
  bool operator==(const Recorded&) const = default;
};
// Lets a failed comparison print readable entries, the report's key and its time, such as 90 after
// the "@".
std::ostream& operator<<(std::ostream& os, const Recorded& r) {
  return os << recentErrorRow(r.error).key << "@" << r.at;
}

// One schedule on a virtual clock, its updater answering a script of statuses.
struct ScheduleLab {
  VirtualTimers timers;
  std::vector<int> script;
  std::vector<double> calls;
  std::vector<Recorded> recorded;
  DDNSSchedule::Account account{"alice", kPassword};
  std::string host = "home.example.test";
  bool withUpdater = true;
  // Declared last and so destroyed first, while the timers and the lists its callbacks write to
  // still exist.
  std::unique_ptr<DDNSSchedule> schedule;

  // The start-up delay differs from the first retry, so that each can be seen.
  static DDNSSchedule::Intervals intervals() { return {30, 120, 600, 60}; }

  // The callbacks capture this lab by address, so it must stay in place once started. The script,
  // account and host are read when a round runs, but withUpdater is read here once and has to be
  // set beforehand.
  void start() {
    DDNSSchedule::Sources sources;
    // Without an updater the function stays empty, which stands for an unknown provider; the table
    // expects such rounds to fail, not to crash.
    if (withUpdater)
      sources.update = [this](const std::string& h, const std::string& user, const std::string& password) {
        EXPECT_EQ(h, host);
        EXPECT_EQ(user, account.userName);
        EXPECT_EQ(password, account.password);
        calls.push_back(timers.now());
        // The call was just added, so round n reads entry n - 1. Rounds past the end of the script
        // succeed: with {49, 49}, the third round answers kDDNSUpdated.
        return calls.size() <= script.size() ? script[calls.size() - 1] : kDDNSUpdated;
      };
    sources.account = [this] { return std::optional(account); };
    sources.hostName = [this] { return std::optional(host); };
    schedule = std::make_unique<DDNSSchedule>(timers, intervals(), std::move(sources),
                                              [this](RecentError e, const std::vector<std::string>& args) {
                                                EXPECT_TRUE(args.empty());
                                                recorded.push_back({e, timers.now()});
                                              });
    schedule->start();
  }
};

// Every test's log goes to one file; after the suite the password must not be in it.
class DDNSScheduleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    redirectConsoleLoggingToPath((*dir_ / "console.log").string());
  }
  static void TearDownTestSuite() {
    // Runs after the last test of the suite, so it covers what all of them logged. It must come
    // before the folder object is deleted, because log() reads through it.
    EXPECT_EQ(log().find(kPassword), std::string::npos);
    redirectConsoleLoggingToPath((*dir_ / "closed.log").string());
    delete dir_;
  }
  static std::string log() {
    std::ifstream in(*dir_ / "console.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static test::TempDir* dir_;
};
test::TempDir* DDNSScheduleTest::dir_ = nullptr;

// Each row: what the provider answers round after round, when the rounds ran, what was
// reported when, and where the schedule ends.
TEST_F(DDNSScheduleTest, RoundsReportsAndIntervals) {
  // The first row traced: the start-up round at 30 fails and is held back, the retry 60 s later at
  // 90 fails and is reported, and the rounds then come 600 s apart at 690, 1290 and 1890. The last
  // of these succeeds and reports the recovery, so the next round follows after 120 s, at 2010;
  // the one after that, at 2130, lies beyond the 2100 s run.
  const struct {
    const char* name;
    std::vector<int> script;
    bool withUpdater;
    std::string password;
    std::string host;
    double runFor;
    std::vector<double> calls;
    // A lone failure leaves this empty, and its recovery is silent too. Errors that end the
    // schedule are not held back: they are expected at 30, in the very first round.
    std::vector<Recorded> recorded;
    bool stillOn;
    // What timerInterval() answers at the end of the run: 120 after a success, 600 while failures
    // repeat, 0 once the schedule has stopped.
    double interval;
  } rows[] = {
      {"provider down, then back: quiet first failure, one report, quiet repeats, recovery",
       {49, 49, 49, 49, 0},
       true,
       kPassword,
       "h",
       2100,
       {30, 90, 690, 1290, 1890, 2010},
       {{E::DDNSServerNotAvailable, 90}, {E::RecoveredFromDDNSError, 1890}},
       true,
       120},
      {"one failure between successes is never reported",
       {0, 48, 0},
       true,
       kPassword,
       "h",
       400,
       {30, 150, 210, 330},
       {},
       true,
       120},
      {"a failure of another kind is reported again",
       {49, 49, 48, 48, 40},
       true,
       kPassword,
       "h",
       1900,
       {30, 90, 690, 1290, 1890},
       {{E::DDNSServerNotAvailable, 90}, {E::DDNSRecoverable, 690}, {E::RecoveredFromDDNSError, 1890}},
       true,
       120},
      {"successes keep the normal interval", {0, 40, 0}, true, kPassword, "h", 300, {30, 150, 270}, {}, true, 120},
      {"an empty password is refused without asking the provider",
       {},
       true,
       "",
       "h",
       2000,
       {},
       {{E::DDNSBadAuthorization, 30}},
       false,
       0},
      {"an empty host name", {}, true, kPassword, "", 2000, {}, {{E::DDNSNoHost, 30}}, false, 0},
      {"bad authorization stops",
       {49, 49, 41},
       true,
       kPassword,
       "h",
       3000,
       {30, 90, 690},
       {{E::DDNSServerNotAvailable, 90}, {E::DDNSBadAuthorization, 690}},
       false,
       0},
      {"host not fully qualified stops", {43}, true, kPassword, "h", 2000, {30}, {{E::DDNSNoHost, 30}}, false, 0},
      {"abuse stops", {46}, true, kPassword, "h", 2000, {30}, {{E::DDNSAbuse, 30}}, false, 0},
      {"a refused client stops", {47}, true, kPassword, "h", 2000, {30}, {{E::DDNSUnrecoverable, 30}}, false, 0},
      {"a paid account needed stops", {42}, true, kPassword, "h", 2000, {30}, {{E::DDNSUnrecoverable, 30}}, false, 0},
      {"an unknown provider fails every round, reported once",
       {},
       false,
       kPassword,
       "h",
       1300,
       {},
       {{E::DDNSRecoverable, 90}},
       true,
       600},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new lab for each row keeps the clock, the timers and the failure history of one row out of
    // the next.
    ScheduleLab lab;
    lab.script = row.script;
    lab.withUpdater = row.withUpdater;
    lab.account.password = row.password;
    lab.host = row.host;
    lab.start();
    // Starting runs no round by itself; the schedule stays in Startup until the clock reaches 30.
    EXPECT_EQ(lab.schedule->scheduleType(), DDNSScheduleType::Startup);
    lab.timers.advance(row.runFor);
    EXPECT_EQ(lab.calls, row.calls);
    EXPECT_EQ(lab.recorded, row.recorded);
    EXPECT_EQ(lab.schedule->allowsUpdates(), row.stillOn);
    EXPECT_EQ(lab.schedule->timerInterval(), row.interval);
    if (!row.stillOn) {
      // A stopped schedule must leave no timer behind. A running one still waits for its next
      // round, so it is not checked here.
      EXPECT_EQ(lab.timers.pending(), 0u);
    }
  }
  // Also proves that the log file receives the schedule's messages, without which the password
  // search after the suite would mean nothing.
  EXPECT_NE(log().find("Dynamic DNS update failed (status 49)"), std::string::npos);
}

TEST_F(DDNSScheduleTest, FirstFailureIsHeldBackThenReported) {
  ScheduleLab lab;
  lab.script = {49, 49};
  lab.start();
  lab.timers.advance(30);
  EXPECT_EQ(lab.schedule->scheduleType(), DDNSScheduleType::Error);
  // While a failure is held back, the status is this marker instead of one for the provider's
  // answer.
  EXPECT_EQ(lab.schedule->lastDDNSUpdateStatus(), kDDNSUnreportedFailure);
  EXPECT_EQ(lab.schedule->timerInterval(), 60);
  // Brings the clock to 90, the second failure in a row, which is reported and lengthens the
  // interval from 60 to 600.
  lab.timers.advance(60);
  EXPECT_EQ(lab.schedule->lastDDNSUpdateStatus(), 515);
  EXPECT_EQ(lab.schedule->timerInterval(), 600);
}

// The update turns the run loop: timers that fall due meanwhile must not start a second
// round, and a shutdown meanwhile must leave the ended round without effect.
TEST_F(DDNSScheduleTest, RoundThatTurnsTheLoop) {
  ScheduleLab lab;
  int rounds = 0;
  bool sawInProgress = false;
  // Watches the updater's lifetime without extending it; the captured copy in the update function
  // is what keeps it alive.
  std::weak_ptr<int> updaterAlive;
  auto updater = std::make_shared<int>(0);
  updaterAlive = updater;
  DDNSSchedule::Sources sources;
  sources.update = [&, updater](const std::string&, const std::string&, const std::string&) {
    ++rounds;
    sawInProgress = lab.schedule->updateInProgress();
    lab.timers.advance(500);  // the round takes long; the 30 s timer falls due many times
    if (rounds == 2) {
      // The shutdown comes from inside the running update function, so the schedule may not
      // destroy that function until it returns.
      lab.schedule->shutdownDDNS();
      EXPECT_FALSE(updaterAlive.expired());  // still in use by this round
    }
    return kDDNSProviderDown;
  };
  sources.account = [] { return std::optional(DDNSSchedule::Account{"alice", kPassword}); };
  sources.hostName = [] { return std::optional<std::string>("h"); };
  // Drops the test's own reference. Otherwise the updater would never expire and the check at the
  // end could not pass.
  updater.reset();
  lab.schedule = std::make_unique<DDNSSchedule>(lab.timers, ScheduleLab::intervals(), std::move(sources),
                                                [&](RecentError e, const std::vector<std::string>&) {
                                                  lab.recorded.push_back({e, lab.timers.now()});
                                                });
  lab.schedule->start();
  lab.timers.advance(30);
  EXPECT_EQ(rounds, 1);
  EXPECT_TRUE(sawInProgress);
  EXPECT_FALSE(lab.schedule->updateInProgress());
  EXPECT_EQ(lab.schedule->lastDDNSUpdateStatus(), kDDNSUnreportedFailure);
  lab.timers.advance(60);
  EXPECT_EQ(rounds, 2);
  // The second round's failure would have been reported; the shutdown came first.
  EXPECT_TRUE(lab.recorded.empty());
  EXPECT_FALSE(lab.schedule->allowsUpdates());
  // The schedule object still exists here, so the updater was let go by the shutdown once its
  // round had returned.
  EXPECT_TRUE(updaterAlive.expired());
  // Long enough for eight intervals of 600 s, so any timer that survived the shutdown would start
  // a third round.
  lab.timers.advance(5000);
  EXPECT_EQ(rounds, 2);
}

TEST_F(DDNSScheduleTest, ProviderTagsAndUpdaterClasses) {
  EXPECT_EQ(classNameFromServiceTag(0), "VLDDNSDynDNSUpdater");
  EXPECT_EQ(classNameFromServiceTag(1), "VLDDNSFreeDNSUpdater");
  EXPECT_EQ(classNameFromServiceTag(4), "VLDDNSNoIPUpdater");
  // Takes in the gap between the known tags 1 and 4, the value just above them and the largest
  // uint16_t.
  for (uint16_t unknown : {2, 3, 5, 65535}) {
    EXPECT_EQ(classNameFromServiceTag(unknown), std::nullopt) << unknown;
    EXPECT_EQ(makeDDNSUpdater(unknown, RunLoop::main()), nullptr) << unknown;
  }
  EXPECT_NE(dynamic_cast<VLDDNSFreeDNSUpdater*>(makeDDNSUpdater(1, RunLoop::main()).get()), nullptr);
}

TEST_F(DDNSScheduleTest, AccountDeciphersOnlyWithItsOwnSeed) {
  // Fixed facts make the seed independent of the machine that runs the test.
  const MachineIdentity machine{"00:11:22:33:44:55", "SERIAL1"};
  const std::string seed = credentialEntrySeed(ddnsAccountSeedWords(), machine);
  auto entry = makeDDNSAccountEntry("alice", kPassword, seed);
  ASSERT_TRUE(entry);
  auto account = readDDNSAccountEntry(entry, seed);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->userName, "alice");
  EXPECT_EQ(account->password, kPassword);
  // The agent's own account words do not open it, nor another machine's facts.
  EXPECT_EQ(readDDNSAccountEntry(entry, credentialEntrySeed(CredentialSeedWords::builtIn(), machine)), std::nullopt);
  // The serial number matches and just the first fact is absent, which is already enough to make
  // the seed differ.
  EXPECT_EQ(readDDNSAccountEntry(entry, credentialEntrySeed(ddnsAccountSeedWords(), {std::nullopt, "SERIAL1"})),
            std::nullopt);
  // With no stored entry the answer is no account, rather than one with empty fields.
  EXPECT_EQ(readDDNSAccountEntry(std::nullopt, seed), std::nullopt);
}

}  // namespace
}  // namespace ha
