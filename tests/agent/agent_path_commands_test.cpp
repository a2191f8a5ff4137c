// labels: integration
// The existence and access tests over TCP against the agent binary, on a real folder tree: what the
// client gets for files, folders, links and missing items, and the reply's result code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "agent_session_fixture.h"
#include "base/errors.h"
#include "support/network_namespace.h"
#include "support/temp_dir.h"

namespace {

using ha::FourCC;
using ha::Value;

struct ExistenceOverTheWire : ::testing::Test {
  ha::test::RunningAgent agent;
  ha::test::ProtocolClient client;
  ha::test::TempDir tree;

  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    std::ofstream(tree / "file") << "content";
    ASSERT_EQ(::mkdir((tree / "folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((tree / "folder").c_str(), (tree / "link-to-folder").c_str()), 0);
    ASSERT_EQ(::symlink((tree / "gone").c_str(), (tree / "dangling").c_str()), 0);
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_TRUE(ha::test::logIn(client, agent.port())) << agent.log();
  }

  // The reply value and result code of a file command with a path.
  std::pair<Value, int32_t> ask(uint32_t code, const std::string& name) {
    auto reply = client.call(ha::test::agentRequest(FourCC(code), Value((tree / name).string())));
    EXPECT_TRUE(reply && reply->value) << code << " " << name;
    if (!reply || !reply->value) return {Value(), -1};
    return {*reply->value, reply->header.errCode};
  }
};

Value flags(bool exists, bool isDirectory, bool isSymbolicLink) {
  return Value::dictionary(
      {{"0", Value::boolean(exists)}, {"1", Value::boolean(isDirectory)}, {"2", Value::boolean(isSymbolicLink)}});
}

TEST_F(ExistenceOverTheWire, FlagsDescribeTheItemItselfAndAMissingOneLeavesENOENT) {
  struct Row {
    const char* name;
    Value answer;  // of 1022
    int32_t code;
  };
  for (const auto& row :
       {Row{"file", flags(true, false, false), 0}, Row{"folder", flags(true, true, false), 0},
        Row{"link-to-folder", flags(true, false, true), 0}, Row{"dangling", flags(true, false, true), 0},
        Row{"missing", flags(false, false, false), ha::kDarwinENOENT}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ask(1022, row.name), std::make_pair(row.answer, row.code));
    auto [exists, code] = ask(1020, row.name);
    EXPECT_EQ(exists, row.answer.find("0") ? *row.answer.find("0") : Value());
    EXPECT_EQ(code, row.code);
  }
  EXPECT_EQ(ask(1021, "folder"),
            std::make_pair(Value::dictionary({{"0", Value::boolean(true)}, {"1", Value::boolean(true)}}), 0));
}

// The codes reach the client in its own numbering: a name too long is 63 there (36 on
// Linux), a path through a file 20.
TEST_F(ExistenceOverTheWire, FailedLookUpsLeaveTheClientsErrno) {
  EXPECT_EQ(ask(1020, std::string(300, 'x')), std::make_pair(Value::boolean(false), ha::kDarwinENAMETOOLONG));
  EXPECT_EQ(ask(1020, "file/inside"), std::make_pair(Value::boolean(false), ha::kDarwinENOTDIR));
}

// The agent runs as root: it may read, write and execute whatever exists, a mode-000 file
// and a dangling link too, and is told it may delete any path without a look.
TEST_F(ExistenceOverTheWire, RootMayDoAnythingToWhatExistsAndDeleteAnyPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root shortcut needs an agent run as root";
  std::ofstream(tree / "sealed") << "x";
  ASSERT_EQ(::chmod((tree / "sealed").c_str(), 0), 0);
  struct Row {
    uint32_t code;
    const char* name;
    bool answer;
    int32_t left;
  };
  for (const auto& row : {Row{1024, "sealed", true, 0}, Row{1025, "sealed", true, 0}, Row{1026, "dangling", true, 0},
                          Row{1024, "missing", false, ha::kDarwinENOENT}, Row{1027, "missing", true, 0}}) {
    SCOPED_TRACE(std::to_string(row.code) + " " + row.name);
    EXPECT_EQ(ask(row.code, row.name), std::make_pair(Value::boolean(row.answer), row.left));
  }
}

// 1019 applies permissions and the modification date together; a missing item answers NO
// with ENOENT even when only an owner change was asked for.
TEST_F(ExistenceOverTheWire, AttributeChangesReachTheItemAndAMissingItemIsRefused) {
  auto change = [this](Value attributes, const std::string& name) {
    auto reply = client.call(ha::test::agentRequest(
        FourCC(1019), Value::dictionary({{"0", std::move(attributes)}, {"1", Value((tree / name).string())}})));
    EXPECT_TRUE(reply && reply->value) << name;
    return reply && reply->value ? std::make_pair(*reply->value, reply->header.errCode) : std::make_pair(Value(), -1);
  };
  const double aDate = 700000000.5;  // 2023-03-06, in seconds since 2001
  EXPECT_EQ(change(Value::dictionary({{"NSFilePosixPermissions", Value::integer(0604, ha::NumType::Int)},
                                      {"NSFileModificationDate", Value::date(aDate)},
                                      {"Unknown", Value::boolean(true)}}),
                   "file"),
            std::make_pair(Value::boolean(true), 0));
  struct stat st {};
  ASSERT_EQ(::lstat((tree / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_mtim.tv_sec, time_t(aDate + ha::kSecondsFrom1970To2001));
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);

  EXPECT_EQ(change(Value::dictionary({{"NSFileOwnerAccountID", Value::integer(0, ha::NumType::Int)}}), "missing"),
            std::make_pair(Value::boolean(false), ha::kDarwinENOENT));
}

}  // namespace
