// labels: integration slow
// The threaded aggregation (10661) of a 100,000-file tree on a loop-mounted btrfs volume, with
// the completion delays shortened (1194): the client gets a positive ID while the walk runs,
// then the totals through 1000/1001 (checked against the Python walk of
// tests/agent/aggregation_oracle.py), or, once it sets "ABORT" through 10012, -128 and
// {"r": NO}. A gate on one folder of the tree holds the agent's walk there until the test
// has its ID (and, for the abort, has aborted it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/errors.h"
#include "base/threaded_command_record.h"
#include "aggregation_fixture.h"
#include "support/folder_read_gate.h"

namespace {

using ha::CommandID;
using ha::Value;
using namespace ha::test;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

struct LargeAggregation : AggregationCommands {
  void prepare() override {
    ASSERT_EQ(::mkdir(path("big").c_str(), 0755), 0);
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = path("big/f" + std::to_string(f));
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(at, 0);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        int fd = ::openat(at, std::to_string(i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        if (i % 100 == 0) {
          ASSERT_EQ(::write(fd, "0123456789", size_t(f % 10)), f % 10);
        }
        ::close(fd);
      }
      ::close(at);
    }
  }
  void SetUp() override {
    AggregationCommands::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Waits of nothing: the answer comes after the first second whatever the walk does.
    ask(1194, argumentSet({Value(0.0), Value(0.0)}));
  }
  // The ID of a started aggregation of "big", whose walk waits at the closed gate.
  CommandID start(FolderReadGate& gate) {
    gate.close();
    auto [set, code] = ask(10661, reference("big"));
    EXPECT_EQ(code, 0);
    const CommandID id = set.find("0") ? set.find("0")->longLongValue() : 0;
    EXPECT_GT(id, 0);
    EXPECT_FALSE(set.find("1"));
    if (id > 0) {
      EXPECT_TRUE(gate.waitUntilHolding(120)) << "the walk reaches the gated folder";
    }
    return id;
  }
  int32_t statusWhenEnded(CommandID id) {
    int32_t status = 10102;
    waitUntil([&] { return (status = ask(1000, Value(id)).first.intValue()) != 10102; }, 300);
    return status;
  }
};

TEST_P(LargeAggregation, APositiveIDThenTheTotalsOrAfterAbortMinus128) {
  // One of the tree's folders, not its top: the walk cannot end without reading it, and the
  // abort comes after the walk has begun.
  FolderReadGate gate(path("big/f50"), agent.process->pid());
  ASSERT_TRUE(gate.ready()) << "needs fanotify permission events (CONFIG_FANOTIFY_ACCESS_PERMISSIONS)";

  const CommandID aborted = start(gate);
  ASSERT_GT(aborted, 0);
  EXPECT_EQ(ask(10012, argumentSet({Value("ABORT"), Value(aborted), Value::boolean(true)})).second, 0);
  gate.open();
  EXPECT_EQ(statusWhenEnded(aborted), ha::kUserCanceledErr);
  EXPECT_EQ(ask(1001, Value(aborted)).first, Value::dictionary({{"r", Value::boolean(false)}}));

  const CommandID id = start(gate);
  ASSERT_GT(id, 0);
  gate.open();
  EXPECT_EQ(statusWhenEnded(id), 0);
  const Value r = ask(1001, Value(id)).first;
  ASSERT_TRUE(r.isDictionary()) << r.describe();
  EXPECT_TRUE(r.find("r")->boolValue());

  const Totals want = oracle("main", true, path("big"));
  EXPECT_EQ(want.valence, uint64_t(kFolders) * (kFilesPerFolder + 1));
  expectTotals(totalsOf(Value::dictionary({{"1", *r.find("rDate")}, {"2", *r.find("rSize")}, {"3", *r.find("rCount")}}), 0),
               want, "10661");
}

// btrfs: the smallest image of the three that holds 100,000 inodes.
INSTANTIATE_TEST_SUITE_P(Volume, LargeAggregation, ::testing::Values("btrfs"));

}  // namespace
