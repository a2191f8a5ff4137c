// labels: unit concurrency
// The aggregation task in process: what aggregateItems answers equals what the task's
// probes report once it has finished (the probe reading the work's totals from another
// thread, run under TSan), and a cancelled aggregation or an ended running task stops with
// the user-cancelled error.
#include "filemanager/tasks/aggregate_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/errors.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/tasks/discrete_task_dispatcher.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ha::tasks::AggregateOptions;
using ha::tasks::AggregateSummary;
using ha::tasks::DiscreteTaskArguments;

struct AggregateInProcess : ::testing::Test {
  ha::test::TempDir dir;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();

  std::string at(const std::string& name) const { return (dir / name).string(); }
  void makeTree() {
    fs::create_directories(at("tree/sub"));
    std::ofstream(at("tree/one")) << std::string(700000, 'x');
    std::ofstream(at("tree/sub/two")) << "two";
    fs::create_symlink("one", at("tree/link"));
  }
  // Begins the task and probes it (probes wait up to 50 ms each) until it has ended.
  AggregateSummary probedSummary(const std::vector<std::string>& items, const AggregateOptions& options) {
    auto& d = *fm->taskDispatcher();
    const ha::Value arguments = options.initialArguments().value();
    auto begun = d.beginTask(fm, ha::tasks::kAggregateTaskKind, ha::tasks::DiscreteTaskRequest{dir.path().string(), items}, &arguments);
    EXPECT_TRUE(begun.value);
    if (!begun.value) return {};
    for (;;) {
      auto answer = d.probeTask(*begun.value, {});
      if (!answer || !answer->value) return {};
      auto summary = AggregateSummary::ofReply(DiscreteTaskArguments(answer->value->dictionaryValue()));
      if (summary.status != VLFileManagerDiscreteTask::kRunning) return summary;
    }
  }
};

TEST_F(AggregateInProcess, TheInProcessSummaryIsWhatTheTasksProbeReports) {
  makeTree();
  for (bool hash : {true, false}) {
    const AggregateOptions options{.calculateHash = hash};
    const AggregateSummary direct = ha::tasks::aggregateItems(fm, dir.path().string(), {"tree", "missing"}, options);
    EXPECT_EQ(direct.status, VLFileManagerDiscreteTask::kFailed) << "the missing item fails it";
    EXPECT_EQ(direct.count, 5u);
    EXPECT_EQ(direct.size, 700000u + 3u + 3u) << "the files and the link's target name";
    EXPECT_EQ(direct.hashValue.has_value(), hash);
    EXPECT_EQ(probedSummary({"tree", "missing"}, options), direct) << hash;
  }
}

TEST_F(AggregateInProcess, CancellingStopsWithTheUserCancelledError) {
  makeTree();
  const auto cancelled = ha::tasks::aggregateItems(fm, dir.path().string(), {"tree"}, {.calculateHash = true},
                                                   [] { return true; });
  EXPECT_EQ(cancelled.status, VLFileManagerDiscreteTask::kFailed);
  ASSERT_TRUE(cancelled.error);
  EXPECT_EQ(cancelled.error->code(), ha::kCocoaUserCancelledError);
  EXPECT_EQ(cancelled.count, 0u);

  // A sparse file far too large to hash before the end arrives.
  fs::resize_file((std::ofstream(at("huge")), at("huge")), uintmax_t(8) << 30);
  auto& d = *fm->taskDispatcher();
  const ha::Value arguments = AggregateOptions{.calculateHash = true}.initialArguments().value();
  auto begun = d.beginTask(fm, ha::tasks::kAggregateTaskKind, ha::tasks::DiscreteTaskRequest{dir.path().string(), std::vector<std::string>{"huge"}}, &arguments);
  ASSERT_TRUE(begun.value);
  auto ended = d.endTask(*begun.value);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->leaves.value(), ha::kCocoaUserCancelledError);
}

}  // namespace
