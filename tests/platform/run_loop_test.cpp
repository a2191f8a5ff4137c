// labels: unit concurrency
#include "platform/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using ha::RunLoop;

TEST(RunLoop, TimersFireInOrderAndRepeatUntilCancelled) {
  RunLoop loop;
  std::vector<int> order;
  int ticks = 0;
  RunLoop::TimerId repeating = 0;
  // The later timer is scheduled second, so its due time is later however slow the
  // machine is.
  loop.scheduleTimer(0.01, false, [&] { order.push_back(1); });
  loop.scheduleTimer(0.03, false, [&] { order.push_back(2); });
  repeating = loop.scheduleTimer(0.005, true, [&] {
    if (++ticks == 3) loop.cancelTimer(repeating);
  });
  // Generous deadline for loaded machines and sanitizer builds; it ends as soon as done.
  for (int i = 0; i < 1000 && (order.size() < 2 || ticks < 3); ++i) loop.runFor(0.01);
  loop.runFor(0.02);  // a cancelled repeating timer must not tick again
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(loop.timerPending(repeating));
}

TEST(RunLoop, CancelledTimerNeverFires) {
  RunLoop loop;
  bool fired = false;
  auto id = loop.scheduleTimer(0.01, false, [&] { fired = true; });
  EXPECT_TRUE(loop.timerPending(id));
  loop.cancelTimer(id);
  loop.cancelTimer(id);      // twice is harmless
  loop.cancelTimer(424242);  // unknown too
  loop.runFor(0.05);
  EXPECT_FALSE(fired);
}

TEST(RunLoop, WorkPostedFromOtherThreadsRunsOnTheLoopThread) {
  RunLoop loop;
  std::atomic<int> onLoop{0}, offLoop{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) loop.post([&] { (loop.isCurrentThread() ? onLoop : offLoop)++; });
    });
  for (auto& t : threads) t.join();
  std::thread stopper([&] { loop.post([&] { loop.stop(); }); });
  stopper.join();
  loop.run();
  EXPECT_EQ(onLoop.load(), 800);
  EXPECT_EQ(offLoop.load(), 0);
  EXPECT_FALSE(loop.isCurrentThread());
}

TEST(RunLoop, ACallbackThatThrowsDoesNotStopTheLoop) {
  RunLoop loop;
  bool after = false;
  loop.post([] { throw std::runtime_error("boom"); });
  loop.post([&] { after = true; });
  for (int i = 0; i < 1000 && !after; ++i) loop.runFor(0.01);
  EXPECT_TRUE(after);
}
