// labels: unit concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <future>
#include <thread>

#include "base/threaded_command_pool.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/core/progress_delegate.h"

using namespace ha;
using Outcome = ThreadedCommands::Outcome;

namespace {

// Runs small command bodies through a manager's thread pool and checks what the caller gets back.
// run() hands the body to the pool, waits up to the given time and answers with an ID whose sign
// carries the result: negative for success within the wait, positive for a failure or a command
// still running. status(), results() and waitForCompletion() then work from that ID. Bodies that
// must stay unfinished block on a shared future, which the test releases before it waits for their
// end.
ThreadedCommands::Body ending(int32_t code, Value result = {}) {
  return [code, result](VLFileManager&, CommandID) { return Outcome{code, result}; };
}

TEST(ThreadedCommands, SuccessWithinTheWaitAnswersTheNegatedID) {
  auto fm = VLFileManager::create();
  CommandID id = fm->threadedCommands().run("okThreadedCommand", ending(0, Value("done")), 10.0);
  ASSERT_LT(id, 0);
  // Lookups take the signed ID just as run() returned it; the sign is no part of the command's
  // identity.
  EXPECT_EQ(fm->threadedCommands().status(id), 0);
  EXPECT_EQ(fm->threadedCommands().results(-id), Value("done"));
  // Collected before: the same answer at once, whichever sign is given.
  EXPECT_EQ(fm->threadedCommands().waitForCompletion(id, 10.0), id);
  EXPECT_EQ(fm->threadedCommands().waitForCompletion(-id, 10.0), id);
}

TEST(ThreadedCommands, FailureAnswersThePositiveIDAndItsCode) {
  auto fm = VLFileManager::create();
  CommandID id = fm->threadedCommands().run("failThreadedCommand", ending(-43), 10.0);
  ASSERT_GT(id, 0);
  // A positive ID alone doesn't tell a failed command from a running one. The status does: -43
  // here, 10102 while the command runs.
  EXPECT_EQ(fm->threadedCommands().status(id), -43);
  EXPECT_EQ(fm->threadedCommands().waitForCompletion(-id, 1.0), id);
}

TEST(ThreadedCommands, CapturedArgumentsAndTheCommandsOwnIDReachTheBodyOnAPoolThread) {
  auto fm = VLFileManager::create();
  auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  CommandID own = 0;
  CommandID id = fm->threadedCommands().run(
      "argsThreadedCommand",
      [&, path = std::string("/a"), keepComments = true](VLFileManager&, CommandID ownID) {
        // Writing to the test's locals by reference relies on the body finishing within the wait
        // of 10 seconds, while they still exist.
        ranOn = std::this_thread::get_id();
        own = ownID;
        // A lost or altered capture turns into -50, which makes the ID positive, so the sign check
        // below also covers the captured values.
        return Outcome{path == "/a" && keepComments ? 0 : -50, {}};
      },
      10.0);
  EXPECT_LT(id, 0);
  // The body is given the positive form, whatever sign the caller sees later.
  EXPECT_EQ(own, -id);
  EXPECT_NE(ranOn, caller);
}

TEST(ThreadedCommands, ACommandStillRunningAnswersItsIDAndNoResultsYet) {
  auto fm = VLFileManager::create();
  std::promise<void> release;
  // A shared future can be copied into the closure, and the body waits on its own copy.
  auto gate = release.get_future().share();
  CommandID id = fm->threadedCommands().run(
      "slowThreadedCommand",
      [gate](VLFileManager&, CommandID) {
        gate.wait();
        return Outcome{0, Value(1)};
      },
      0.0);
  EXPECT_GT(id, 0);  // still running after the quick second and one pass
  EXPECT_EQ(fm->threadedCommands().status(id), 10102);
  // While the command runs, its results read as null.
  EXPECT_TRUE(fm->threadedCommands().results(id).isNull());
  // Has to come before the wait below, which would otherwise run out with the body still blocked.
  release.set_value();
  EXPECT_EQ(fm->threadedCommands().waitForCompletion(id, 10.0), -id);
}

TEST(ThreadedCommands, UnknownCommand) {
  auto fm = VLFileManager::create();
  // An ID that was never given out has the same status as a running command, 10102. Waiting for it
  // returns the positive form, so -999 comes back as 999.
  EXPECT_EQ(fm->threadedCommands().status(999), 10102);
  EXPECT_TRUE(fm->threadedCommands().results(999).isNull());
  EXPECT_EQ(fm->threadedCommands().waitForCompletion(-999, 0.0), 999);
}

TEST(ThreadedCommands, DataCopiedCountIsTakenOnce) {
  auto fm = VLFileManager::create();
  std::promise<void> release;
  auto gate = release.get_future().share();
  CommandID id = fm->threadedCommands().run(
      "copyThreadedCommand",
      [gate](VLFileManager&, CommandID) {
        gate.wait();
        return Outcome{0, {}};
      },
      -1.0);
  // The gate keeps the command alive while the test plays the part of the copying code and posts a
  // count.
  fm->threadedCommands().setProperty("DCPY", id, Value(uint64_t(4096)));
  EXPECT_EQ(fm->threadedCommands().takeDataCopiedCount(id).unsignedLongLongValue(), 4096u);
  // Taking the count also resets it, so a progress display that adds up the answers counts the
  // 4096 bytes once.
  EXPECT_EQ(fm->threadedCommands().takeDataCopiedCount(id).unsignedLongLongValue(), 0u);
  release.set_value();
  fm->threadedCommands().waitForCompletion(id, 10.0);
}

TEST(ThreadedCommands, ClampedWaits) {
  EXPECT_EQ(ThreadedCommands::clampedWait(std::numeric_limits<double>::infinity()), ThreadedCommands::kMaxWait);
  // NaN compares false with everything, so a simple test against the upper limit would let it
  // through.
  EXPECT_EQ(ThreadedCommands::clampedWait(std::nan("")), ThreadedCommands::kMaxWait);
  EXPECT_EQ(ThreadedCommands::clampedWait(1e300), ThreadedCommands::kMaxWait);
  EXPECT_EQ(ThreadedCommands::clampedWait(2.5), 2.5);
}

struct AbortingDelegate : VLCopyProgressDelegate {
  bool completedBlockCopy(uint64_t bytes) override {
    reported += bytes;
    return true;
  }
  bool abortFileCopy() override { return true; }
  bool skipFileCopy() override { return false; }
  bool pauseFileCopy() override { return false; }
  // Atomic because progress may be reported on a different thread from the one that reads the
  // total.
  std::atomic<uint64_t> reported{0};
};

TEST(ThreadedCommands, WaiterPassesProgressAndTheDelegatesAnswers) {
  auto fm = VLFileManager::create();
  auto delegate = std::make_shared<AbortingDelegate>();
  std::promise<void> started;
  CommandID id = 0;
  std::thread waiter([&] {
    id = fm->threadedCommands().run(
        "copyThreadedCommand",
        [&](VLFileManager& m, CommandID) {
          auto pool = m.threadedCommands().pool();
          CommandID self = 1;  // the first command of this manager's pool
          // The delegate is attached from inside the running command, so the waiting thread has to
          // pick it up after its wait has begun.
          m.threadedCommands().copyState(self)->setDelegate(delegate);
          // At most 200 rounds of 50 ms, about 10 seconds, which stays below the 20 seconds run()
          // waits. If no abort arrives, the body ends with 0 and the test fails instead of
          // hanging.
          for (int i = 0; i < 200 && !pool->getProperty("ABORT", self).boolValue(); ++i) {
            // Posted anew in every round, since reading the count clears it.
            pool->setProperty("DCPY", self, Value(uint64_t(512)));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          return Outcome{pool->getProperty("ABORT", self).boolValue() ? -128 : 0, {}};
        },
        20.0);
  });
  // `id` is written on the waiter's thread; joining first makes it valid to read here.
  waiter.join();
  EXPECT_EQ(id, 1);
  EXPECT_EQ(fm->threadedCommands().status(id), -128);
  EXPECT_GT(delegate->reported.load(), 0u);
}

TEST(ThreadedCommands, ARunningCommandKeepsItsManager) {
  std::weak_ptr<VLFileManager> weak;
  std::promise<void> release;
  auto gate = release.get_future().share();
  {
    // The inner scope drops the test's only strong reference while the body is still blocked at
    // the gate.
    auto fm = VLFileManager::create();
    weak = fm;
    fm->threadedCommands().run(
        "slowThreadedCommand",
        [gate](VLFileManager&, CommandID) {
          gate.wait();
          return Outcome{0, {}};
        },
        -1.0);
  }
  // The manager is still alive, so the running command must hold a reference of its own.
  EXPECT_FALSE(weak.expired());
  release.set_value();
  // The manager ends on the pool thread once the command has let it go.
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
}

}  // namespace
