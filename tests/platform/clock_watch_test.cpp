// labels: unit concurrency
// The time zone is watched on a temporary system root. The machine's clock is never set:
// clock jumps come from a source the test triggers, and the system's source is only
// checked to arm without firing.
#include "platform/clock_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "../filemanager/console_capture.h"
#include "platform/run_loop.h"
#include "support/temp_root.h"

namespace {

using Change = ha::ClockWatch::Change;

// A clock source the test sets off: an eventfd.
class TriggeredClock : public ha::ClockChangeSource {
 public:
  TriggeredClock() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~TriggeredClock() override { close(fd_); }
  int fd() const override { return fd_; }
  bool consume() override {
    uint64_t n = 0;
    return read(fd_, &n, sizeof n) == sizeof n;
  }
  void set() {
    uint64_t one = 1;
    ASSERT_EQ(write(fd_, &one, sizeof one), ssize_t(sizeof one));
  }

 private:
  int fd_;
};

class ClockWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(etc().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(zones().c_str(), 0755), 0);
    ASSERT_TRUE(ha::test::writeTextFile(zones() + "/A", "zone A"));
    ASSERT_TRUE(ha::test::writeTextFile(zones() + "/B", "zone B"));
    ASSERT_EQ(symlink((zones() + "/A").c_str(), localtime().c_str()), 0);
  }

  std::string etc() const { return root_ / "etc"; }
  std::string zones() const { return root_ / "zones"; }
  std::string localtime() const { return etc() + "/localtime"; }

  // Runs the loop until `count` reports of `kind` arrived (generous deadline).
  bool waitFor(Change kind, size_t count) {
    for (int i = 0; i < 2000 && countOf(kind) < count; ++i) loop_.runFor(0.01);
    return countOf(kind) >= count;
  }
  size_t countOf(Change kind) const { return size_t(std::count(seen_.begin(), seen_.end(), kind)); }
  // Starts `watch` with a clock source of the test's; null when it did not start.
  TriggeredClock* startWithTriggeredClock(ha::ClockWatch& watch) {
    auto clock = std::make_unique<TriggeredClock>();
    TriggeredClock* trigger = clock.get();
    return watch.start(loop_, record_, std::move(clock)) ? trigger : nullptr;
  }

  ha::test::TempRoot root_;
  ha::RunLoop loop_;
  std::vector<Change> seen_;
  ha::ClockWatch::Handler record_ = [this](Change c) { seen_.push_back(c); };
};

}  // namespace

TEST_F(ClockWatchTest, EveryWayOfChangingTheZoneIsReportedOnce) {
  ha::ClockWatch watch;
  ASSERT_TRUE(startWithTriggeredClock(watch));
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"link replaced by rename",
       [&] {
         std::string next = etc() + "/.localtime.new";
         ASSERT_EQ(symlink((zones() + "/B").c_str(), next.c_str()), 0);
         ASSERT_EQ(rename(next.c_str(), localtime().c_str()), 0);
       }},
      {"zone file rewritten in place", [&] { ASSERT_TRUE(ha::test::writeTextFile(zones() + "/B", "zone B2")); }},
      {"link removed", [&] { ASSERT_EQ(unlink(localtime().c_str()), 0); }},
      {"link created", [&] { ASSERT_EQ(symlink((zones() + "/A").c_str(), localtime().c_str()), 0); }},
  };
  size_t expected = 0;
  for (const auto& [what, change] : changes) {
    change();
    ASSERT_TRUE(waitFor(Change::TimeZone, ++expected)) << what;
  }
  // Other files in the folder are not the zone.
  ASSERT_TRUE(ha::test::writeTextFile(etc() + "/hostname", "other"));
  loop_.runFor(0.5);
  EXPECT_EQ(countOf(Change::TimeZone), expected);
  EXPECT_EQ(countOf(Change::Clock), 0u);
}

TEST_F(ClockWatchTest, ClockJumpsAreReportedAndTheWatchStopsCleanly) {
  ha::ClockWatch watch;
  TriggeredClock* trigger = startWithTriggeredClock(watch);
  ASSERT_TRUE(trigger);
  trigger->set();
  ASSERT_TRUE(waitFor(Change::Clock, 1));
  trigger->set();
  ASSERT_TRUE(waitFor(Change::Clock, 2));
  EXPECT_EQ(countOf(Change::TimeZone), 0u);

  // A report still queued on the loop when the watch stops is dropped.
  watch.stop();
  ASSERT_TRUE(startWithTriggeredClock(watch));
  ASSERT_TRUE(ha::test::writeTextFile(zones() + "/A", "zone A2"));
  // Give the watch thread time to post without running the loop, then stop it.
  for (int i = 0; i < 100; ++i) usleep(10000);
  watch.stop();
  loop_.runFor(0.2);
  EXPECT_EQ(countOf(Change::TimeZone), 0u);
}

// A development root has no zone folder: that is said as a note, not as an error.
TEST_F(ClockWatchTest, WithoutTheZoneFolderTheClockIsStillWatched) {
  ASSERT_EQ(unlink(localtime().c_str()), 0);
  ASSERT_EQ(rmdir(etc().c_str()), 0);
  ha::test::ConsoleCapture console;
  ha::ClockWatch watch;
  TriggeredClock* trigger = startWithTriggeredClock(watch);
  ASSERT_TRUE(trigger);
  EXPECT_EQ(console.linesContaining("time zone").size(), 1u);
  EXPECT_TRUE(console.linesContaining("<Error:>").empty());
  trigger->set();
  EXPECT_TRUE(waitFor(Change::Clock, 1));
}

TEST(SystemClockChangeSource, ArmsWithoutFiring) {
  auto source = ha::systemClockChangeSource();
  ASSERT_GE(source->fd(), 0);
  pollfd p{source->fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  EXPECT_FALSE(source->consume());
}
