// labels: unit concurrency
#include "base/operation_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <vector>

#include "base/condition_lock.h"
#include "support/gate.h"

using ha::ConditionLock;
using ha::Operation;
using ha::OperationQueue;
using ha::test::Gate;

// Checks a lock that is taken and released by an integer condition, and a queue that runs
// operations on its own threads up to a set width. The tests use latches, gates and promises to
// bring threads to a known point, so the outcomes do not depend on sleeping. Most queue tests add
// operations, let them go on, and then call waitAll before reading counters.
TEST(ConditionLock, HandsTheLockOverByCondition) {
  ConditionLock lock(2);
  EXPECT_FALSE(lock.tryLockWhenCondition(3));
  // A deadline already passed makes one attempt.
  EXPECT_FALSE(lock.lockWhenCondition(3, ConditionLock::Clock::now()));
  ASSERT_TRUE(lock.tryLock());
  std::atomic<bool> waiterHasIt{false};
  std::thread waiter([&] {
    lock.lockWhenCondition(3);
    waiterHasIt = true;
    lock.unlockWithCondition(0);
  });
  // Holds whatever the timing: this thread has the lock, so the waiter has either not started or
  // is blocked.
  EXPECT_FALSE(waiterHasIt);
  lock.unlockWithCondition(3);
  waiter.join();
  EXPECT_TRUE(waiterHasIt);
  EXPECT_EQ(lock.condition(), 0);
}

TEST(ConditionLock, TryLockFailsWhileAnotherThreadHoldsIt) {
  ConditionLock lock(0);
  lock.lock();
  std::thread other([&] {
    EXPECT_FALSE(lock.tryLock());
    EXPECT_FALSE(lock.tryLockWhenCondition(0));
    EXPECT_FALSE(lock.lockBefore(ConditionLock::Clock::now()));
  });
  other.join();
  lock.unlock();
  EXPECT_TRUE(lock.tryLockWhenCondition(0));
  lock.unlock();
}

TEST(OperationQueue, RunsOperationsSideBySideUpToItsWidth) {
  constexpr int kOps = 8;
  OperationQueue queue(kOps);
  std::latch allStarted(kOps);  // every operation must run at once to get past it
  std::atomic<int> done{0};
  for (int i = 0; i < kOps; ++i)
    queue.add([&] {
      allStarted.arrive_and_wait();
      ++done;
    });
  queue.waitAll();
  EXPECT_EQ(done, kOps);
  EXPECT_LE(queue.threadCount(), size_t(kOps));
  EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueue, NeverRunsMoreThanItsWidth) {
  OperationQueue queue(3);
  std::atomic<int> running{0}, peak{0};
  Gate gate;
  for (int i = 0; i < 12; ++i) {
    queue.add([&] {
      int now = ++running;
      // Raises peak to now unless it is already as high. A failed exchange reloads seen, so with
      // peak 1 and now 3 the loop retries until peak is at least 3.
      for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {}
      gate.wait();
      --running;
    });
  }
  // The gate is still closed, so no operation has ended: running and queued ones both count.
  EXPECT_EQ(queue.operationCount(), 12u);
  gate.open();
  queue.waitAll();
  EXPECT_LE(peak, 3);
  EXPECT_LE(queue.threadCount(), 3u);
}

TEST(OperationQueue, DefaultWidthLetsManyBlockingOperationsMeet) {
  OperationQueue queue;
  ASSERT_GE(queue.width(), 64u);
  std::latch allStarted(64);
  for (int i = 0; i < 64; ++i) queue.add([&] { allStarted.arrive_and_wait(); });
  queue.waitAll();
}

TEST(OperationQueue, CancelAllSkipsQueuedBodiesAndCallsEveryHookOnce) {
  OperationQueue queue(1);
  Gate gate;
  std::atomic<int> bodies{0}, hooks{0};
  std::promise<void> firstStarted;
  std::shared_ptr<Operation> running = queue.add(
      [&] {
        firstStarted.set_value();
        gate.wait();
        ++bodies;
      },
      [&] { ++hooks; });
  std::vector<std::shared_ptr<Operation>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(queue.add([&] { ++bodies; }, [&] { ++hooks; }));
  // Without this wait cancelAll could find the first operation still queued, and its body would
  // then be skipped too.
  firstStarted.get_future().wait();

  queue.cancelAll();
  queue.cancelAll();  // a second cancel calls no hook again
  EXPECT_TRUE(running->isCancelled());
  EXPECT_FALSE(running->isFinished());
  gate.open();
  queue.waitAll();

  EXPECT_EQ(bodies, 1);  // only the one already running, which ends by itself
  // One hook for the running operation and three for the queued ones.
  EXPECT_EQ(hooks, 4);
  EXPECT_TRUE(running->isFinished());
  for (const auto& op : queued) EXPECT_TRUE(op->isFinished() && op->isCancelled());
}

TEST(OperationQueue, AThrowingOperationDoesNotStopTheQueue) {
  OperationQueue queue(1);
  std::atomic<int> done{0};
  queue.add([] { throw std::runtime_error("boom"); });
  // With a width of one, this body gets its turn only after the throwing one has ended.
  queue.add([&] { ++done; });
  queue.waitAll();
  EXPECT_EQ(done, 1);
}

TEST(OperationQueue, TheLastOwnerMayLetGoInsideAnOperation) {
  // The queue's destructor then runs on one of its own threads: it must neither wait for
  // that operation nor join its own thread.
  struct Holder {
    std::shared_ptr<OperationQueue> queue;
    std::promise<void> destroyed;
    ~Holder() {
      // Let go before the promise is set, so that the future becomes ready only after this
      // reference is gone.
      queue.reset();
      destroyed.set_value();
    }
  };
  auto queue = std::make_shared<OperationQueue>();
  auto holder = std::make_shared<Holder>();
  holder->queue = queue;
  // Taken now because holder is moved into the operation below.
  std::future<void> destroyed = holder->destroyed.get_future();
  std::atomic<bool> ran{false};
  queue->add([&ran, holder = std::move(holder)] { ran = true; });
  queue.reset();
  destroyed.wait();
  EXPECT_TRUE(ran);
}
