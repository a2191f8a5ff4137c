// labels: unit qt
// Blocking work handed away from Qt's thread (the switch's tool runs): it runs on a thread of
// its own, one call after another in the order given, and each continuation comes back on
// Qt's thread after its work; once abandoned, work not yet begun never runs and no
// continuation comes back, and the end waits for the work under way.
#include "pane/qt/off_thread_calls.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pane/offscreen_application.h"

namespace ha {
namespace {

TEST(OffThreadCalls, WorkRunsAwayInOrderAndEachContinuationComesBackAfterIt) {
  test::ensureOffscreenApplication();
  const std::thread::id qtThread = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::thread::id> workThreads;
  auto note = [&](const std::string& event) {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back(event);
  };
  OffThreadCalls calls;
  for (int i = 0; i < 3; ++i)
    calls.run(
        [&, i] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          {
            std::lock_guard<std::mutex> hold(mutex);
            workThreads.push_back(std::this_thread::get_id());
          }
          note("work " + std::to_string(i));
        },
        [&, i] {
          EXPECT_EQ(std::this_thread::get_id(), qtThread);
          note("then " + std::to_string(i));
        });
  ASSERT_TRUE(test::processEventsUntil([&] {
    std::lock_guard<std::mutex> hold(mutex);
    return events.size() == 6;
  }));
  std::vector<std::string> works, thens;
  for (size_t at = 0; at < events.size(); ++at) {
    (events[at].rfind("work", 0) == 0 ? works : thens).push_back(events[at].substr(5));
    // A continuation never comes before its own work.
    if (events[at].rfind("then", 0) == 0) {
      EXPECT_LT(std::find(events.begin(), events.end(), "work " + events[at].substr(5)) - events.begin(), long(at));
    }
  }
  EXPECT_EQ(works, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(thens, (std::vector<std::string>{"0", "1", "2"}));
  for (std::thread::id id : workThreads) EXPECT_NE(id, qtThread);
}

TEST(OffThreadCalls, AbandonedWorkIsDroppedAndTheEndWaitsForTheWorkUnderWay) {
  test::ensureOffscreenApplication();
  std::atomic<bool> begun = false, ended = false, secondRan = false;
  bool continued = false;
  {
    OffThreadCalls calls;
    calls.run(
        [&] {
          begun = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          ended = true;
        },
        [&] { continued = true; });
    calls.run([&] { secondRan = true; }, [&] { continued = true; });
    ASSERT_TRUE(test::processEventsUntil([&] { return begun.load(); }));
    calls.abandon();
  }
  EXPECT_TRUE(ended) << "the end did not wait for the work under way";
  QElapsedTimer clock;
  clock.start();
  test::processEventsUntil([&] { return clock.elapsed() > 200; });
  EXPECT_FALSE(secondRan) << "work not yet begun ran after all";
  EXPECT_FALSE(continued) << "a continuation came back after the end";
}

}  // namespace
}  // namespace ha
