// labels: unit concurrency
#include "agent/login_checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/credentials_writer.h"
#include "agent/preferences.h"
#include "base/console_log.h"
#include "credential_fixture.h"
#include "support/temp_root.h"

using ha::CredentialStore;
using ha::LoginChecker;
using ha::loginDigestText;
using ha::test::CredentialFixture;
using namespace std::chrono_literals;

namespace {

// A fixture with a stored login written by the agent's own writer (the reference writer's
// entries are covered by the credentials suite).
struct Login : CredentialFixture {
  // The member credentials is built before this body runs, so the store object exists before any
  // login has been written. A check made later still has to find the login written here.
  explicit Login(const std::string& user = "judy", const std::string& password = "judy's password") {
    store(user, password);
  }
  // ASSERT_TRUE returns from the function it stands in, which must return void, so the write has
  // its own method instead of sitting in the constructor. A failed write ends only store(); the
  // calling test goes on.
  void store(const std::string& user, const std::string& password) {
    std::string error;
    ASSERT_TRUE(ha::writeStoredCredentials(domain, user, password, ha::CredentialSeedWords::builtIn(), machine, &error))
        << error;
  }
  CredentialStore credentials{domain, options()};
};

// Uses the overload without a source, so attempts made through here do not choose which source
// they count against. The checker is handed digest texts, never the plain user name or password.
LoginChecker::Outcome tryLogin(LoginChecker& checker, const std::string& user, const std::string& password) {
  return checker.check(loginDigestText(user), loginDigestText(password));
}

// A clock that only the back-off sleeps advance.
struct FakeClock {
  std::mutex m;
  // Starts at the zero of the time point, so time_since_epoch() reads directly as the back-off
  // time slept so far.
  LoginChecker::TimePoint now{};
  // The returned function keeps a pointer to this clock, so the clock must outlive the checker
  // that holds it. The tests declare the clock first, which destroys it last.
  LoginChecker::Now reader() {
    return [this] {
      std::lock_guard g(m);
      return now;
    };
  }
  // Takes an absolute time and never moves backwards: at 300 ms, a call for 100 ms leaves the
  // clock at 300 ms.
  void advanceTo(LoginChecker::TimePoint t) {
    std::lock_guard g(m);
    now = std::max(now, t);
  }
};

}  // namespace

// The sleep and refusal callbacks append to one list, so the list shows their order as well as
// their values.
TEST(LoginChecker, BackoffGrowsByATenthPerFailureUpToThreeSeconds) {
  Login f;
  FakeClock clock;
  std::vector<std::string> events;
  LoginChecker checker(
      f.credentials,
      [&](LoginChecker::Duration d) {
        events.push_back("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
        // The reader locks and releases the mutex before advanceTo locks it again. Holding it
        // across both would deadlock, since std::mutex is not recursive.
        clock.advanceTo(clock.reader()() + d);
      },
      clock.reader());
  auto refused = [&](uint32_t failures) { events.push_back("refused " + std::to_string(failures)); };

  // One attempt more than the cap needs: the wait is 100 ms per failure, so 30 failures reach 3000
  // ms and the 31st must add nothing.
  for (int i = 1; i <= 31; ++i) {
    const auto out = checker.check("192.0.2.1", loginDigestText("judy"), loginDigestText("guess"), refused);
    EXPECT_FALSE(out.accepted);
    EXPECT_EQ(out.consecutiveFailures, uint32_t(std::min(i, 30)));
  }
  // Each of the 31 failures leaves two events. Failure n has its refusal at index 2n - 2 and its
  // sleep at 2n - 1, so the fifth sleep is at 9 and the thirtieth at 59.
  ASSERT_EQ(events.size(), 62u);
  EXPECT_EQ(events[0], "refused 1") << "the agent records the failure before the wait";
  EXPECT_EQ(events[1], "sleep 100");
  EXPECT_EQ(events[9], "sleep 500") << "fifth failure";
  EXPECT_EQ(events[59], "sleep 3000") << "thirtieth failure";
  EXPECT_EQ(events[61], "sleep 3000") << "capped";
  // The consecutive count stops at the cap of 30, while the aggregate count goes on to 31.
  EXPECT_EQ(checker.badLoginCount(), 30u);
  EXPECT_EQ(checker.aggregateBadLoginCount(), 31u);

  events.clear();
  const auto good = checker.check("192.0.2.1", loginDigestText("judy"), loginDigestText("judy's password"));
  EXPECT_TRUE(good.accepted);
  EXPECT_TRUE(events.empty()) << "a good login does not wait";
  // Success clears the consecutive count only. The aggregate keeps its 31, which the last
  // expectation of this test builds on.
  EXPECT_EQ(checker.badLoginCount(), 0u);
  EXPECT_EQ(checker.authSessionCounter(), 1u);
  EXPECT_EQ(good.credentials->payloadSeed, ha::payloadCipherSeed("judy's password", "judy"));

  auto fromSource = [&](const char* source, const char* user, const char* password) {
    return checker.check(source, loginDigestText(user), loginDigestText(password));
  };
  EXPECT_EQ(fromSource("192.0.2.1", "judy", "guess").backoff, 100ms) << "the count starts again";
  EXPECT_EQ(fromSource("192.0.2.1", "mallory", "judy's password").backoff, 200ms) << "a wrong user name fails too";
  EXPECT_EQ(fromSource("198.51.100.9", "judy", "guess").backoff, 100ms) << "another source has a count of its own";
  // 31 failures from the loop plus the three just above; the good login between them neither added
  // to the total nor reset it.
  EXPECT_EQ(checker.aggregateBadLoginCount(), 34u);
}

// Parallel attempts from one source take their turns: each begins only once the back-off
// of the failure before it has passed (on a clock that only the sleeps advance).
TEST(LoginChecker, ParallelFailuresFromOneSourceTakeTurns) {
  Login f;
  FakeClock clock;
  LoginChecker checker(
      f.credentials,
      [&](LoginChecker::Duration d) {
        // The time is read before the real pause. A check that wrongly ran during the pause would
        // see the clock not yet advanced and record a time already in the list, such as 0 twice.
        const auto start = clock.reader()();
        std::this_thread::sleep_for(2ms);  // room for a check that should be waiting to slip in
        // Reads the store in the middle of a back-off: a wait that held a lock needed by current()
        // would hang here.
        EXPECT_NE(f.credentials.current(), nullptr);
        clock.advanceTo(start + d);
      },
      clock.reader());

  constexpr int kConnections = 4;
  std::mutex m;
  std::vector<int64_t> checkedAtMs;
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i)
    threads.emplace_back([&, i] {
      checker.check("2001:db8:1:2::7", loginDigestText("judy"), loginDigestText("guess " + std::to_string(i)),
                    [&](uint32_t) {
                      // Guards the list, which all the connection threads append to. The clock's
                      // own mutex is taken inside this one; the sleep callback never takes m, so
                      // the two cannot lock in opposite orders.
                      std::lock_guard g(m);
                      checkedAtMs.push_back(
                          std::chrono::duration_cast<std::chrono::milliseconds>(clock.reader()().time_since_epoch())
                              .count());
                    });
    });
  for (auto& t : threads) t.join();

  std::sort(checkedAtMs.begin(), checkedAtMs.end());
  // The waits after the first three failures are 100, 200 and 300 ms, so the checks fall at 0,
  // 100, 100 + 200 = 300 and 300 + 300 = 600. The fourth wait comes after the last recorded time.
  EXPECT_EQ(checkedAtMs, (std::vector<int64_t>{0, 100, 300, 600}));
  EXPECT_EQ(checker.badLoginCount(), 4u) << "the agent-wide count";
}

// A source in its back-off holds up no other source: while one refused login sleeps
// (held here for as long as the test needs), another source is refused and reaches its
// own back-off, and a third logs in.
TEST(LoginChecker, OneSourcesBackoffDelaysNoOtherSource) {
  Login f;
  std::mutex m;
  std::condition_variable changed;
  // Counts sleeps begun and never goes down, so waiting for "at least n" cannot miss a sleeper.
  // Both this and release are guarded by m.
  int sleeping = 0;
  bool release = false;
  LoginChecker checker(f.credentials, [&](LoginChecker::Duration) {
    std::unique_lock l(m);
    ++sleeping;
    changed.notify_all();
    changed.wait(l, [&] { return release; });
  });
  auto waitForSleepers = [&](int n) {
    std::unique_lock l(m);
    // Returns whether the count was reached. The 20 s limit turns a blocked check into a failed
    // expectation instead of a test that never ends.
    return changed.wait_for(l, 20s, [&] { return sleeping >= n; });
  };

  std::thread first([&] { checker.check("10.0.0.1", loginDigestText("judy"), loginDigestText("guess")); });
  ASSERT_TRUE(waitForSleepers(1));
  std::thread second([&] { checker.check("10.0.0.2", loginDigestText("judy"), loginDigestText("guess")); });
  EXPECT_TRUE(waitForSleepers(2)) << "the second source's check waited for the first one's back-off";
  // The async policy matters: a deferred task would not start by itself, and wait_for would report
  // deferred instead of ready.
  auto good = std::async(std::launch::async, [&] {
    return checker.check("10.0.0.3", loginDigestText("judy"), loginDigestText("judy's password")).accepted;
  });
  ASSERT_EQ(good.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(good.get());
  {
    // Set under the mutex, so a sleeper that has just tested the predicate but not yet begun to
    // wait cannot miss the notification.
    std::lock_guard g(m);
    release = true;
  }
  changed.notify_all();
  first.join();
  second.join();
}

// The real back-off: ten failures queued behind one another owe 5.5 s of waiting; once the
// agent stops, the wait under way ends and the rest do not wait, yet every one is counted.
TEST(LoginChecker, StoppingEndsTheBackoffs) {
  Login f;
  LoginChecker checker(f.credentials);
  std::promise<void> firstRefused;
  std::once_flag once;
  // Ten failures call this, but a promise accepts a value only once and throws on the second,
  // hence call_once.
  auto refused = [&](uint32_t) { std::call_once(once, [&] { firstRefused.set_value(); }); };

  // The waits would be 100, 200, up to 1000 ms, which add up to the 5500 ms that the 2 s limit
  // below rules out.
  constexpr int kConnections = 10;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&] { checker.check(loginDigestText("judy"), loginDigestText("guess"), refused); });
  }
  // Stopping only after the first refusal makes sure that at least one failure was recorded while
  // back-offs were still in force.
  firstRefused.get_future().wait();
  checker.stopWaiting();
  for (auto& t : threads) t.join();

  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(checker.aggregateBadLoginCount(), uint32_t(kConnections));
  EXPECT_EQ(tryLogin(checker, "judy", "judy's password").accepted, true) << "logins are still checked";
}

// A new login stored while the agent runs applies at the next check; a session that
// logged in before keeps the seed it got.
TEST(LoginChecker, ChangedLoginAppliesAtTheNextCheck) {
  Login f("kate", "kate's first password");
  // The sleep does nothing, so the refusals below cost no time.
  LoginChecker checker(f.credentials, [](LoginChecker::Duration) {});
  const auto before = tryLogin(checker, "kate", "kate's first password");
  ASSERT_TRUE(before.accepted);

  f.store("kate", "kate's second password");
  EXPECT_FALSE(tryLogin(checker, "kate", "kate's first password").accepted);
  const auto after = tryLogin(checker, "kate", "kate's second password");
  ASSERT_TRUE(after.accepted);
  EXPECT_GT(after.credentials->generation, before.credentials->generation);
  EXPECT_EQ(after.credentials->payloadSeed, ha::payloadCipherSeed("kate's second password", "kate"));
  // The outcome from before the change still gives the old seed, so storing a new login must not
  // alter credentials already handed out.
  EXPECT_EQ(before.credentials->payloadSeed, ha::payloadCipherSeed("kate's first password", "kate"));

  f.store("leo", "leo's password");
  // Storing leo replaces kate's login instead of adding a second one, so her latest password stops
  // working.
  EXPECT_FALSE(tryLogin(checker, "kate", "kate's second password").accepted);
  EXPECT_TRUE(tryLogin(checker, "leo", "leo's password").accepted);
}

TEST(LoginChecker, ConstantTimeEquality) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The cases cover a difference in the last byte, a prefix, and an empty side. The explicit
  // length 3 keeps the zero byte inside the last string; a comparison that stopped there would
  // find it equal to "a".
  for (const Case& c : {Case{"", "", true}, Case{"abc", "abc", true}, Case{"abc", "abd", false},
                        Case{"abc", "abcd", false}, Case{"", "a", false}, Case{std::string("a\0b", 3), "a", false}})
    EXPECT_EQ(ha::constantTimeEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// After logins that used them, the log holds no user name, password, digest or seed; it
// holds the one warning about unencrypted logins.
TEST(LoginChecker, LogHoldsNoSecrets) {
  ha::test::TempRoot root;
  const std::string logPath = root / "console.log";
  // Must come before the warning calls, or their output would not be in the file that is searched
  // below.
  ASSERT_TRUE(ha::redirectConsoleLoggingToPath(logPath));

  EXPECT_FALSE(ha::warnIfUnencryptedLoginAllowed(false));
  EXPECT_TRUE(ha::warnIfUnencryptedLoginAllowed(true));

  const std::vector<std::pair<std::string, std::string>> logins = {{"mike-the-user", "mike's password"},
                                                                   {"nina-the-user", "nina's password"}};
  {
    // The plain fixture stores no login, unlike Login, so the first attempt meets an empty store.
    CredentialFixture f;
    CredentialStore store(f.domain, f.options());
    LoginChecker checker(store, [](LoginChecker::Duration) {});
    EXPECT_FALSE(tryLogin(checker, "mike-the-user", "").accepted);  // nothing stored yet
    for (const auto& [user, password] : logins) {
      ASSERT_TRUE(ha::writeStoredCredentials(f.domain, user, password, ha::CredentialSeedWords::builtIn(), f.machine));
      EXPECT_TRUE(tryLogin(checker, user, password).accepted);
      EXPECT_FALSE(tryLogin(checker, user, password + "x").accepted);
    }
    // Puts 16 bytes that are no usable login in place of the stored value. The password accepted a
    // moment ago is then refused, and the log is searched for the error path's output as well.
    ASSERT_TRUE(f.domain.setValue(ha::prefkey::kStatistics, ha::Value::data(ha::Bytes(16, 0x5A))));
    EXPECT_FALSE(tryLogin(checker, "nina-the-user", "nina's password").accepted);
  }

  const std::string log = ha::test::readTextFile(logPath);
  size_t warnings = 0;
  for (size_t at = log.find("without encryption"); at != std::string::npos; at = log.find("without encryption", at + 1))
    ++warnings;
  // Of the two warning calls, only the one passed true may write the line.
  EXPECT_EQ(warnings, 1u) << log;
  EXPECT_NE(log.find("Every login is refused"), std::string::npos) << log;
  for (const auto& [user, password] : logins) {
    // Searches for the raw values, both digest texts, the password digest in hex and the seed,
    // since a leak could take any of these forms.
    for (const std::string& secret :
         {user, password, loginDigestText(user), loginDigestText(password), ha::test::hexOf(loginDigestText(password)),
          ha::payloadCipherSeed(password, user)})
      EXPECT_EQ(log.find(secret), std::string::npos) << "log reveals a secret:\n" << log;
  }
}
