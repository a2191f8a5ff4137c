// labels: unit concurrency
// The dispatcher of a file manager's tasks: numbering, probe and end of unknown numbers,
// the common task contract, teardown while a task holds, and begin, probe and end from
// several threads of one manager at once (run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "filemanager/core/file_manager.h"
#include "filemanager/tasks/discrete_task_dispatcher.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ha::Value;
using ha::tasks::DiscreteTaskArguments;
using ha::tasks::DiscreteTaskRequest;
using Dispatcher = VLFileManagerDiscreteTaskDispatcher;

// Whether `done` came true within `seconds`, asked every few milliseconds.
bool becomesTrue(const std::function<bool()>& done, double seconds) {
  // The steady clock is not moved by changes to the system time, so the limit stays a true
  // duration.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is asked before the deadline is looked at, so it is tried at least once, even
  // with a limit of 0 seconds.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Works through the manager's own dispatcher, so tasks run in the background and are reached by
// number. The manager is held in a member that a test can reset to see what happens to a running
// task.
struct TaskDispatcher : ::testing::Test {
  ha::test::TempDir dir;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();

  std::string at(const std::string& name) const { return (dir / name).string(); }
  DiscreteTaskRequest request(std::vector<std::string> items) {
    return DiscreteTaskRequest{dir.path().string(), std::move(items)};
  }
  Dispatcher::Begun beginDelete(std::vector<std::string> items) {
    return fm->taskDispatcher()->beginTask(fm, "delete", request(std::move(items)), nullptr);
  }
  static DiscreteTaskArguments flag(const char* key) { return DiscreteTaskArguments({{key, Value::boolean(true)}}); }
  // Probes until the counting pass is over, then releases the hold and probes until the
  // task answers nothing: the code of that last probe.
  static int32_t driveToTheEnd(Dispatcher& d, Dispatcher::TaskNumber n) {
    // First phase: the task must report the end of its counting pass while it is still answering
    // with a value. An unknown number or a task that has already ended gives -1, which callers
    // compare with the 0 of a good end.
    for (;;) {
      auto a = d.probeTask(n, {});
      if (!a || !a->value) return -1;
      if (DiscreteTaskArguments(a->value->dictionaryValue()).taskPreflightComplete()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The release travels as an argument of an ordinary probe. Its answer is not used; the loop
    // below asks again.
    d.probeTask(n, flag("unpause"));
    for (;;) {
      auto a = d.probeTask(n, {});
      // No answer means that the number is unknown, whereas an answer without a value means that
      // the task has ended and carries its code in leaves.
      if (!a) return -1;
      if (!a->value) return a->leaves.value();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

TEST_F(TaskDispatcher, NumbersRunFromOneAndAFailedBeginUsesNone) {
  std::ofstream(at("a")) << "a";
  EXPECT_EQ(beginDelete({"a"}).value, 1);
  // The list of items is missing here, not empty, and that is enough to refuse the begin.
  auto failed = fm->taskDispatcher()->beginTask(fm, "delete", DiscreteTaskRequest{dir.path().string(), std::nullopt},
                                                nullptr);
  EXPECT_EQ(failed.value, std::nullopt);
  EXPECT_EQ(failed.leaves.value(), -2085);
  // The request itself is complete this time, so the unknown kind alone causes the refusal, with
  // the same code.
  EXPECT_EQ(fm->taskDispatcher()->beginTask(fm, "copy", request({"a"}), nullptr).leaves.value(), -2085)
      << "no such kind";
  // Two begins failed in between, yet the next number is 2, so neither of them used one up.
  EXPECT_EQ(beginDelete({"a"}).value, 2);
}

TEST_F(TaskDispatcher, AnEndedNumberIsGoneAndEndingItAgainDoesNothing) {
  std::ofstream(at("a")) << "a";
  auto& d = *fm->taskDispatcher();
  auto n = *beginDelete({"a"}).value;
  EXPECT_EQ(driveToTheEnd(d, n), 0);
  EXPECT_FALSE(fs::exists(at("a")));
  // A task that has run to its end keeps its number until endTask is called, which is why this
  // first call still answers with the task's code and the second finds nothing.
  auto ended = d.endTask(n);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->leaves.value(), 0);
  EXPECT_FALSE(d.endTask(n));
  EXPECT_FALSE(d.probeTask(n, {}));
  EXPECT_FALSE(d.probeTask(99, {}));
}

TEST_F(TaskDispatcher, EndingARunningTaskCancelsItWith3072) {
  std::ofstream(at("a")) << "a";
  auto& d = *fm->taskDispatcher();
  auto n = *beginDelete({"a"}).value;
  // The task is fetched before it is ended, so that its status can still be read once the number
  // is gone.
  auto task = d.task(n);
  std::vector<std::pair<int32_t, int32_t>> changes;
  // The observer joins after beginTask, so it sees only what follows: the single change from 1 to
  // -10, the failed status.
  task->addStatusObserver([&](int32_t before, int32_t after) { changes.emplace_back(before, after); });
  auto ended = d.endTask(n);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->leaves.value(), ha::kCocoaUserCancelledError);
  EXPECT_EQ(task->status(), VLFileManagerDiscreteTask::kFailed);
  EXPECT_EQ(changes, (std::vector<std::pair<int32_t, int32_t>>{{1, -10}}));
  // Trying to finish a task that has already failed must neither alter the status nor call the
  // observer again.
  task->changeStatus(VLFileManagerDiscreteTask::kFinished);
  EXPECT_EQ(task->status(), VLFileManagerDiscreteTask::kFailed) << "a settled task keeps its status";
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_FALSE(task->startOnQueue(d.opQueue())) << "only a new task starts";
  // The task was never sent unpause, so it was ended before it could remove anything.
  EXPECT_TRUE(fs::exists(at("a")));
}

TEST_F(TaskDispatcher, TheManagerGoingAwayStopsAHoldingTaskAndRemovesNothing) {
  std::ofstream(at("a")) << "a";
  auto n = *beginDelete({"a"}).value;
  auto task = fm->taskDispatcher()->task(n);
  // Waits up to 20 seconds for the counting pass to end, so that the task is holding when its
  // manager goes away. Without this wait the test might catch it while still counting.
  ASSERT_TRUE(becomesTrue(
      [&] {
        auto a = fm->taskDispatcher()->probeTask(n, {});
        return a && a->value && DiscreteTaskArguments(a->value->dictionaryValue()).taskPreflightComplete();
      },
      20));
  std::weak_ptr<VLFileManager> weak = fm;
  // Drops the fixture's reference. The weak pointer expires only if no one else owns the manager,
  // the task included.
  fm.reset();
  EXPECT_TRUE(weak.expired()) << "the task does not keep its manager";
  // The local task pointer outlives the manager, and the task must then report null instead of a
  // stale manager.
  EXPECT_EQ(task->fileManager(), nullptr);
  EXPECT_TRUE(fs::exists(at("a")));
}

TEST_F(TaskDispatcher, SeveralThreadsBeginProbeAndEndTasksOfOneManager) {
  constexpr int kThreads = 4, kTasksEach = 3;
  // All folders are made before any thread starts, each with its own name such as t2-1, so the
  // threads compete for the dispatcher and not for the same files.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kTasksEach; ++i) {
      fs::create_directories(at("t" + std::to_string(t) + "-" + std::to_string(i)));
      std::ofstream(at("t" + std::to_string(t) + "-" + std::to_string(i) + "/f")) << "f";
    }
  auto dispatcher = fm->taskDispatcher();
  std::mutex numbersMutex;
  std::set<Dispatcher::TaskNumber> numbers;
  // Threads only count their failures, and the total is checked once they have all been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTasksEach; ++i) {
        auto begun = beginDelete({"t" + std::to_string(t) + "-" + std::to_string(i)});
        if (!begun.value) {
          ++failures;
          continue;
        }
        {
          // The set is shared by the threads and needs the lock. The inner block releases it
          // before the task is driven; held any longer, it would make the threads take turns and
          // hide the concurrency under test.
          std::lock_guard lock(numbersMutex);
          numbers.insert(*begun.value);
        }
        if (driveToTheEnd(*dispatcher, *begun.value) != 0) ++failures;
        auto ended = dispatcher->endTask(*begun.value);
        if (!ended || ended->leaves.value() != 0) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // A set drops duplicates, so a size of 12 shows that no number was given twice. With 1 as the
  // lowest and 12 as the highest, the numbers must be exactly 1 to 12 with no gaps.
  EXPECT_EQ(numbers.size(), size_t(kThreads * kTasksEach));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), kThreads * kTasksEach);
  // Each folder was deleted by its task, so whatever is still in the temporary folder is reported
  // by name.
  for (const auto& e : fs::directory_iterator(dir.path())) ADD_FAILURE() << "left: " << e.path();
}

}  // namespace
