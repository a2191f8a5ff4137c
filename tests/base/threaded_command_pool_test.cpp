// labels: unit concurrency
#include "base/threaded_command_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/gate.h"

using ha::CommandID;
using ha::ConditionLock;
using ha::Value;
using ha::test::Gate;
using Record = ThreadedCommandRecord;

namespace {

// Drives a command pool with real threads and checks what its users rely on: numbering, the state
// kept for a command, stopping, disposal and the spool. A command gets its own ID and the pool,
// and reports through properties of its record; the tests read these back by ID or wait on the
// record's condition lock. Gates hold commands at a known point, so states can be checked without
// guessing at timing. A gate that a command waits for has to be opened before the test can get
// past a stop, because the stop waits for commands to end. A stopped pool can be used again.
const Value kArgs = Value::dictionary();
// The pool refuses a command without a target, so commands that are plain lambdas get this unused
// one.
std::shared_ptr<void> anyTarget() { return std::make_shared<int>(0); }

// Polls a pool value until the predicate holds (commands report only through the record).
template <class Pred>
void waitFor(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Meant for records that still exist: once a command is disposed of, its state is a null value,
// which the tests check through getProperty().
int32_t stateOf(const VLBThreadedCommandPool& pool, CommandID id) {
  return pool.getProperty(Record::kState, id).intValue();
}

// The wait of a caller that collects a command's outcome: take the record's lock when the
// command has ended (3) or another waiter has collected it (0), read, release with 0.
int32_t collectErrorCode(VLBThreadedCommandPool& pool, CommandID id) {
  std::shared_ptr<ConditionLock> cond = pool.conditionLock(id);
  for (;;) {
    // One call waits for one condition, so the loop alternates: it tries 0, then waits up to 50 ms
    // for 3. If another waiter turns 3 into 0 meanwhile, the wait runs out and the next round gets
    // in through 0.
    if (cond->tryLockWhenCondition(Record::kConditionCollected) ||
        cond->lockWhenCondition(Record::kConditionEnded, ConditionLock::Clock::now() + std::chrono::milliseconds(50))) {
      int32_t code = pool.getProperty(Record::kErrorCode, id).intValue();
      // The code is read before the lock is given back, and leaving 0 behind lets the remaining
      // waiters in through the first test.
      cond->unlockWithCondition(Record::kConditionCollected);
      return code;
    }
  }
}

}  // namespace

TEST(ThreadedCommandPool, NumbersCommandsAndTracksTheirState) {
  VLBThreadedCommandPool pool(1);
  Gate gate;
  CommandID first = pool.runCommand([&](CommandID, VLBThreadedCommandPool&) { gate.wait(); }, kArgs, anyTarget());
  CommandID second = pool.runCommand(
      [](CommandID id, VLBThreadedCommandPool& p) {
        p.setProperty(Record::kResult, id, Value(p.getProperty(Record::kArgs, id).count()));
      },
      Value::dictionary({{"a", Value(1)}}), anyTarget());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(stateOf(pool, second), Record::kQueued);  // the only thread is busy with the first
  EXPECT_EQ(pool.getProperty(Record::kID, second), Value(CommandID(2)));
  EXPECT_EQ(pool.getProperty(Record::kProgress, second), Value(0.0f));
  gate.open();
  pool.stop();
  EXPECT_EQ(stateOf(pool, first), Record::kEnded);
  EXPECT_EQ(stateOf(pool, second), Record::kEnded);
  EXPECT_EQ(pool.getProperty(Record::kResult, second).intValue(), 1);
  EXPECT_EQ(pool.conditionLock(second)->condition(), Record::kConditionEnded);
}

TEST(ThreadedCommandPool, RefusesACommandWithoutTargetOrArguments) {
  VLBThreadedCommandPool pool;
  auto noop = [](CommandID, VLBThreadedCommandPool&) {};
  // ID 0 means refused; real IDs start at 1. Here the target, then the arguments, then the command
  // itself is missing. An empty dictionary counts as arguments, a null value doesn't.
  EXPECT_EQ(pool.runCommand(noop, kArgs, nullptr), 0);
  EXPECT_EQ(pool.runCommand(noop, Value(), anyTarget()), 0);
  EXPECT_EQ(pool.runCommand(nullptr, kArgs, anyTarget()), 0);
  EXPECT_EQ(pool.runCommand(noop, kArgs, anyTarget()), 1);  // refusals use up no ID
}

TEST(ThreadedCommandPool, RunsAMethodOfItsTargetAndLetsTheTargetGoAtTheEnd) {
  struct Copier {
    void copy(CommandID id, VLBThreadedCommandPool& pool) {
      pool.setProperty(Record::kErrorCode, id, Value(int32_t(-43)));
    }
  };
  VLBThreadedCommandPool pool;
  auto target = std::make_shared<Copier>();
  std::weak_ptr<Copier> watch = target;
  // Moving the target in leaves the test with just the weak pointer, which shows when the pool
  // lets go without keeping the target alive.
  CommandID id = pool.runCommand(&Copier::copy, kArgs, std::move(target));
  EXPECT_EQ(collectErrorCode(pool, id), -43);
  pool.stop();
  EXPECT_TRUE(watch.expired());
}

TEST(ThreadedCommandPool, AThrowingCommandRecordsTheExceptionAndOthersRunOn) {
  VLBThreadedCommandPool pool(1);
  CommandID bad = pool.runCommand([](CommandID, VLBThreadedCommandPool&) { throw std::out_of_range("index 7"); }, kArgs,
                                  anyTarget());
  std::atomic<bool> laterRan{false};
  pool.runCommand([&](CommandID, VLBThreadedCommandPool&) { laterRan = true; }, kArgs, anyTarget());
  pool.stop();
  EXPECT_EQ(stateOf(pool, bad), Record::kEnded);
  EXPECT_EQ(pool.getProperty(Record::kErrorCode, bad), Value(int32_t(4)));
  EXPECT_EQ(pool.getProperty(Record::kErrorName, bad).stringValue(), "std::out_of_range");
  EXPECT_EQ(pool.getProperty(Record::kErrorReason, bad).stringValue(), "index 7");
  EXPECT_TRUE(laterRan);
}

TEST(ThreadedCommandPool, DisposalRemovesEndedRecordsAndDefersRunningOnes) {
  VLBThreadedCommandPool pool;
  Gate gate;
  std::promise<void> started;
  CommandID running = pool.runCommand(
      [&](CommandID, VLBThreadedCommandPool&) {
        started.set_value();
        gate.wait();
      },
      kArgs, anyTarget());
  started.get_future().wait();
  // The promise above makes sure the command has started. Disposing of it now just sets
  // kAutoDispose, and the record goes once the command has ended.
  pool.disposeCommand(running);
  EXPECT_EQ(stateOf(pool, running), Record::kRunning);  // still readable while it runs
  EXPECT_TRUE(pool.getProperty(Record::kAutoDispose, running).boolValue());
  gate.open();
  pool.stop();
  EXPECT_TRUE(pool.getProperty(Record::kState, running).isNull());

  CommandID ended = pool.runCommand([](CommandID, VLBThreadedCommandPool&) {}, kArgs, anyTarget());
  pool.stop();
  ASSERT_EQ(stateOf(pool, ended), Record::kEnded);
  pool.disposeCommand(ended);
  EXPECT_TRUE(pool.getProperty(Record::kState, ended).isNull());
  EXPECT_EQ(pool.conditionLock(ended), nullptr);
  pool.disposeCommand(ended);  // twice is harmless
  pool.disposeCommand(12345);  // so is an unknown ID
}

TEST(ThreadedCommandPool, PropertiesByIDNegatedIDAndUnknownIDs) {
  VLBThreadedCommandPool pool;
  CommandID id = pool.runCommand([](CommandID, VLBThreadedCommandPool&) {}, kArgs, anyTarget());
  pool.stop();
  // The sign is ignored: -id names the same record as id.
  pool.setProperty(Record::kDataCopied, -id, Value(uint64_t(4096)));
  EXPECT_EQ(pool.getProperty(Record::kDataCopied, id), Value(uint64_t(4096)));
  pool.setProperty(Record::kDataCopied, id, Value());  // a null value changes nothing
  EXPECT_EQ(pool.getProperty(Record::kDataCopied, -id), Value(uint64_t(4096)));
  EXPECT_TRUE(pool.getProperty("NOSUCHKEY", id).isNull());

  // INT64_MIN has no positive counterpart in 64 signed bits, so it tries the dropping of the sign
  // at its limit. Setting a property under an unknown ID must not create a record, which the read
  // after it checks.
  for (CommandID unknown : {CommandID(0), CommandID(99), INT64_MIN, INT64_MAX}) {
    pool.setProperty(Record::kResult, unknown, Value(1));
    EXPECT_TRUE(pool.getProperty(Record::kResult, unknown).isNull()) << unknown;
    EXPECT_EQ(pool.conditionLock(unknown), nullptr) << unknown;
    pool.disposeCommand(unknown);
  }
  EXPECT_EQ(VLBThreadedCommandPool::keyForCommandID(-7), "7");
  // The magnitude is one above INT64_MAX, so it doesn't fit the signed type the ID came in.
  EXPECT_EQ(VLBThreadedCommandPool::keyForCommandID(INT64_MIN), "9223372036854775808");
}

// The first command holds the pool's only thread until the stop itself lets it go (a stop
// asks paused commands to abort): it is provably running, and the others provably queued,
// when the stop is called.
TEST(ThreadedCommandPool, StopReturnsOnlyAfterEveryCommandEnded) {
  VLBThreadedCommandPool pool(1);
  Gate started;
  std::atomic<int> ended{0};
  CommandID first = pool.runCommand(
      [&](CommandID self, VLBThreadedCommandPool& p) {
        // The pause is set before the gate opens, so the stop is sure to find a paused command to
        // abort. Without it the wait below would not end, and neither would the stop.
        p.setProperty(Record::kPause, self, Value::boolean(true));
        started.open();
        waitFor([&] { return p.getProperty(Record::kAbort, self).boolValue(); });
        ++ended;
      },
      kArgs, anyTarget());
  std::vector<CommandID> queued;
  for (int i = 0; i < 9; ++i)
    queued.push_back(pool.runCommand([&](CommandID, VLBThreadedCommandPool&) { ++ended; }, kArgs, anyTarget()));
  started.wait();
  EXPECT_EQ(stateOf(pool, first), Record::kRunning);
  for (CommandID id : queued) EXPECT_EQ(stateOf(pool, id), Record::kQueued);

  pool.stop();
  EXPECT_EQ(ended, 10);
  EXPECT_EQ(stateOf(pool, first), Record::kEnded);
  for (CommandID id : queued) EXPECT_EQ(stateOf(pool, id), Record::kEnded);
}

TEST(ThreadedCommandPool, StopAbortsPausedCommandsAndLetsOthersFinish) {
  VLBThreadedCommandPool pool;
  // Behaves like a copy: sleeps while paused, ends with -128 once asked to abort.
  auto pausable = [](CommandID id, VLBThreadedCommandPool& p) {
    // Waits to be paused first, so the command can't end before the test has set the pause.
    waitFor([&] { return p.getProperty(Record::kPause, id).boolValue(); });
    waitFor([&] {
      return !p.getProperty(Record::kPause, id).boolValue() || p.getProperty(Record::kAbort, id).boolValue();
    });
    p.setProperty(Record::kErrorCode, id, Value(int32_t(p.getProperty(Record::kAbort, id).boolValue() ? -128 : 0)));
  };
  Gate gate;
  CommandID pausedBefore = pool.runCommand(pausable, kArgs, anyTarget());
  CommandID pausedDuring = pool.runCommand(pausable, kArgs, anyTarget());
  CommandID plain = pool.runCommand([&](CommandID, VLBThreadedCommandPool&) { gate.wait(); }, kArgs, anyTarget());
  pool.setProperty(Record::kPause, pausedBefore, Value::boolean(true));

  // The stop blocks until the plain command's gate opens, so it needs a thread of its own while
  // the test goes on.
  std::thread stopper([&] { pool.stop(); });
  // Paused while the stop waits (or just before it began): either way it is asked to abort.
  pool.setProperty(Record::kPause, pausedDuring, Value::boolean(true));
  gate.open();
  stopper.join();

  EXPECT_EQ(pool.getProperty(Record::kErrorCode, pausedBefore).intValue(), -128);
  EXPECT_EQ(pool.getProperty(Record::kErrorCode, pausedDuring).intValue(), -128);
  EXPECT_EQ(stateOf(pool, plain), Record::kEnded);
  // The abort goes to paused commands; one that was merely running is left to finish and has no
  // abort value.
  EXPECT_TRUE(pool.getProperty(Record::kAbort, plain).isNull());
  // After the stop, a pause is a pause again.
  CommandID later = pool.runCommand([](CommandID, VLBThreadedCommandPool&) {}, kArgs, anyTarget());
  pool.stop();
  pool.setProperty(Record::kPause, later, Value::boolean(true));
  EXPECT_TRUE(pool.getProperty(Record::kAbort, later).isNull());
}

TEST(ThreadedCommandPool, AHundredCommandsEachWaitingForTheNextAllFinish) {
  // Each command reports progress only after the one queued after it did, so all hundred
  // must run at once, as a producer waits for the consumer queued after it.
  constexpr int kCount = 100;
  // One thread per command: with fewer, waiting commands could hold the threads while the one they
  // wait for stays queued.
  VLBThreadedCommandPool pool(kCount);
  std::vector<CommandID> ids(kCount);
  std::atomic<int> queued{0};
  for (int i = 0; i < kCount; ++i) {
    // The vector has its full size from the start, so storing an ID doesn't move the others. i is
    // captured by value because the loop goes on changing it.
    ids[i] = pool.runCommand(
        [&, i](CommandID id, VLBThreadedCommandPool& p) {
          // The last command, index 99, waits for no other and starts the chain; 98 follows, and
          // so on down to 0.
          if (i + 1 < kCount) {
            // Commands start while the loop is still filling ids. The counter reaches 100 after
            // the last store, so ids[i + 1] is read only once it has been written.
            waitFor([&] { return queued == kCount; });
            waitFor([&] { return p.getProperty(Record::kProgress, ids[i + 1]).doubleValue() > 0; });
          }
          p.setProperty(Record::kProgress, id, Value(1.0f));
        },
        kArgs, anyTarget());
    ++queued;
  }
  pool.stop();
  for (CommandID id : ids) {
    EXPECT_EQ(stateOf(pool, id), Record::kEnded);
    EXPECT_EQ(pool.getProperty(Record::kProgress, id), Value(1.0f));
  }
}

TEST(ThreadedCommandPool, SeveralWaitersCollectTheSameOutcome) {
  VLBThreadedCommandPool pool;
  Gate gate;
  CommandID id = pool.runCommand(
      [&](CommandID self, VLBThreadedCommandPool& p) {
        gate.wait();
        p.setProperty(Record::kErrorCode, self, Value(int32_t(-36)));
      },
      kArgs, anyTarget());
  std::vector<std::future<int32_t>> waiters;
  for (int i = 0; i < 6; ++i)
    waiters.push_back(std::async(std::launch::async, [&] { return collectErrorCode(pool, id); }));
  // Some waiters may be waiting by now and others not yet begun. Both get the result, since the
  // first to take the lock at 3 leaves it at 0 for the rest.
  gate.open();
  for (auto& w : waiters) EXPECT_EQ(w.get(), -36);
  EXPECT_EQ(pool.conditionLock(id)->condition(), Record::kConditionCollected);
}

TEST(ThreadedCommandPool, ItsLastOwnerMayLetGoInsideOneOfItsCommands) {
  auto pool = std::make_shared<VLBThreadedCommandPool>();
  std::weak_ptr<VLBThreadedCommandPool> watch = pool;
  Gate gate;
  std::atomic<bool> otherEnded{false};
  pool->runCommand(
      [&](CommandID, VLBThreadedCommandPool&) {
        gate.wait();
        otherEnded = true;
      },
      kArgs, anyTarget());
  // A holder that the lambda can share and empty: after the reset below, its pointer is the one
  // strong reference the test has left, and a command drops it.
  auto owner = std::make_shared<std::shared_ptr<VLBThreadedCommandPool>>(pool);
  pool.reset();
  (*owner)->runCommand([owner](CommandID, VLBThreadedCommandPool&) { owner->reset(); }, kArgs, anyTarget());
  gate.open();
  waitFor([&] { return watch.expired(); });
  EXPECT_TRUE(otherEnded);
}

TEST(ThreadedCommandPool, TheSharedPoolRunsCommands) {
  VLBThreadedCommandPool& shared = VLBThreadedCommandPool::sharedCommandPool();
  EXPECT_EQ(&shared, &VLBThreadedCommandPool::sharedCommandPool());
  CommandID id = shared.runCommand(
      [](CommandID self, VLBThreadedCommandPool& p) { p.setProperty(Record::kErrorCode, self, Value(int32_t(0))); },
      kArgs, anyTarget());
  // Waits for this one command instead of stopping a pool that others in the process may use.
  EXPECT_EQ(collectErrorCode(shared, id), 0);
  shared.disposeCommand(id);
}

TEST(ThreadedCommandPoolSpool, IDsComeBackInOrderAndAStopAnswersNothing) {
  VLBThreadedCommandPool pool;
  // No command has these IDs: the spool takes bare numbers and returns them in the order added, so
  // the 1 added midway comes after 9.
  for (CommandID id : {7, 3, 9}) pool.addSpooledCommand(id);
  EXPECT_EQ(pool.nextSpooledCommand(), 7);
  EXPECT_EQ(pool.nextSpooledCommand(), 3);
  pool.addSpooledCommand(1);
  EXPECT_EQ(pool.nextSpooledCommand(), 9);
  EXPECT_EQ(pool.nextSpooledCommand(), 1);
  // Empty: the taker waits until a stop wakes it, and gets nothing.
  auto taker = std::async(std::launch::async, [&] { return pool.nextSpooledCommand(); });
  // The taker may not be waiting yet when the stop comes, so the wake-up has to last until it is
  // taken.
  pool.stop();
  EXPECT_EQ(taker.get(), std::nullopt);
  // The waiter took the wake-up: the next one waits for an ID again.
  auto next = std::async(std::launch::async, [&] { return pool.nextSpooledCommand(); });
  pool.addSpooledCommand(5);
  EXPECT_EQ(next.get(), 5);
}

TEST(ThreadedCommandPoolSpool, TheMonitorQueuesSpooledCommandsOnceAndEndsOnStop) {
  VLBThreadedCommandPool pool;
  std::thread monitor([&] { pool.threadedCommandMonitor(); });
  // The stop below is meant to wait for the monitor, so the monitor has to be running first.
  waitFor([&] { return pool.commandMonitorAlive(); });
  Gate gate;
  std::atomic<int> runs{0};
  CommandID id = pool.runCommand(
      [&](CommandID, VLBThreadedCommandPool&) {
        ++runs;
        gate.wait();
      },
      kArgs, anyTarget());
  // The ID of a command queued directly, and one that names no command: the command still
  // runs once, whenever the monitor takes its ID.
  pool.addSpooledCommand(id);
  pool.addSpooledCommand(id + 100);
  waitFor([&] { return stateOf(pool, id) == Record::kRunning; });
  gate.open();
  pool.stop();  // returns once the monitor has ended
  // Checked before the join, because it is the stop that has to have waited for the monitor.
  EXPECT_FALSE(pool.commandMonitorAlive());
  monitor.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stateOf(pool, id), Record::kEnded);
}
