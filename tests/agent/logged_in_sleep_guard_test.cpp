// labels: unit
#include "agent/logged_in_sleep_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using ha::LoggedInSleepGuard;

namespace {

// Records the bus calls; releases wait in a list until the test lets their time pass.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<std::function<void()>> pending;
  uint32_t nextID = 7;
  LoggedInSleepGuard::Hooks hooks() {
    return {[this] {
              calls.push_back("take " + std::to_string(nextID));
              return nextID++;
            },
            [this](uint32_t id) { calls.push_back("release " + std::to_string(id)); },
            [this](double, std::function<void()> fn) { pending.push_back(std::move(fn)); }};
  }
  void timePasses() {
    auto due = std::move(pending);
    pending.clear();
    for (auto& fn : due) fn();
  }
};

}  // namespace

TEST(LoggedInSleepGuard, OneInhibitorFromTheFirstLoginUntilAfterTheLastSessionEnds) {
  Recorder r;
  {
    LoggedInSleepGuard guard(r.hooks());
    EXPECT_EQ(guard.sessionLoggedIn(), 7u);
    EXPECT_EQ(guard.sessionLoggedIn(), 7u) << "shared by every logged-in session";
    guard.sessionEnded();
    r.timePasses();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"take 7"})) << "one session is still logged in";

    guard.sessionEnded();
    EXPECT_EQ(r.calls.size(), 1u) << "released only after the delay";
    guard.sessionLoggedIn();  // a login within the delay keeps the inhibitor
    r.timePasses();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"take 7"}));

    guard.sessionEnded();
    r.timePasses();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"take 7", "release 7"}));
    EXPECT_EQ(guard.sessionLoggedIn(), 8u) << "the next first login takes a new one";
  }
  EXPECT_EQ(r.calls.back(), "release 8") << "the guard's end releases what it holds";
  r.timePasses();  // a release pending past the guard's end does nothing
  EXPECT_EQ(r.calls.size(), 4u);
}
