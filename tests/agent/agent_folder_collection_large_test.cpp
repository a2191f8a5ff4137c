// labels: integration slow
// The threaded folder collection (10683) of a 100,000-file folder on a loop-mounted btrfs
// volume, with the completion delays shortened (1194): the client gets {"8": 10102, "A": ID}
// while the collection runs; once it sets "ABORT" through 10012 the command ends with -128
// and no array. A collection left to run answers one entry per file. A gate on the folder
// holds the agent's reading of it until the test has the collection's ID (and, for the
// abort, has aborted it).
#include <fcntl.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/threaded_command_record.h"
#include "collected_info_fixture.h"
#include "support/folder_read_gate.h"

namespace {

using ha::CommandID;
using ha::Value;
using namespace ha::test;

constexpr int kFiles = 100000;

struct LargeFolderCollection : CollectedInfoCommands {
  void prepare() override {
    ASSERT_EQ(::mkdir(path("big").c_str(), 0755), 0);
    const int at = ::open(path("big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (int i = 0; i < kFiles; ++i) {
      const int fd = ::openat(at, std::to_string(i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    ::close(at);
  }
  void SetUp() override {
    CollectedInfoCommands::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ask(1194, args({Value(0.0), Value(0.0)}));
  }
  // The ID of a started collection of "big", which waits at the closed gate.
  CommandID start(FolderReadGate& gate) {
    gate.close();
    auto [status, code] = ask(10683, args({Value(path("big")), flags(0)}));
    EXPECT_EQ(code, 0);
    // (A finished collection answers all 100,000 entries here: some 40 MB of text.)
    EXPECT_EQ(keysOf(status), "8,A") << status.describe().substr(0, 400);
    EXPECT_EQ(status.find("8") ? status.find("8")->intValue() : 0, 10102);
    const CommandID id = status.find("A") ? status.find("A")->longLongValue() : 0;
    if (id > 0) {
      EXPECT_TRUE(gate.waitUntilHolding(120)) << "the collection reads the folder";
    }
    return id;
  }
  int32_t statusWhenEnded(CommandID id) {
    int32_t status = 10102;
    waitUntil([&] { return (status = ask(1000, Value(id)).first.intValue()) != 10102; }, 600);
    return status;
  }
};

TEST_P(LargeFolderCollection, RunsOnAsACommandThatTheClientCanAbort) {
  FolderReadGate gate(path("big"), agent.process->pid());
  ASSERT_TRUE(gate.ready()) << "needs fanotify permission events (CONFIG_FANOTIFY_ACCESS_PERMISSIONS)";

  const CommandID aborted = start(gate);
  ASSERT_GT(aborted, 0);
  EXPECT_EQ(ask(10012, args({Value("ABORT"), Value(aborted), Value::boolean(true)})).second, 0);
  gate.open();
  EXPECT_EQ(statusWhenEnded(aborted), ha::kUserCanceledErr);
  EXPECT_TRUE(ask(1001, Value(aborted)).first.isNull());

  const CommandID id = start(gate);
  ASSERT_GT(id, 0);
  gate.open();
  EXPECT_EQ(statusWhenEnded(id), 0);
  // 100,000 entries make a reply of some 40 MB: give it time on a loaded machine.
  auto reply = client.call(agentRequest(ha::FourCC(1001), Value(id)), 300);
  ASSERT_TRUE(reply && reply->value);
  EXPECT_EQ(reply->value->count(), size_t(kFiles));
}

// btrfs: the smallest image of the three that holds 100,000 inodes.
INSTANTIATE_TEST_SUITE_P(Volume, LargeFolderCollection, ::testing::Values("btrfs"));

}  // namespace
