// labels: integration
// Every row of the file-command table over TCP against the agent binary, on a temporary
// root with the agent working in a scratch folder: sent without arguments and with arguments
// of the wrong kind, each code reaches its operation (the reply's code is never -909, the
// unknown request, which a command that leaves the last error alone would repeat, so it is
// cleared before each) and the session goes on; codes the table does not hold still answer
// -909.
#include <gtest/gtest.h>

#include <string>

#include "agent_session_fixture.h"
#include "base/errors.h"
#include "file_command_calls.h"
#include "frontend/command_table.h"
#include "support/network_namespace.h"
#include "support/temp_dir.h"

namespace {

using ha::ArgKind;
using ha::Value;

constexpr int32_t kUnknownRequest = -909;

// A value of another kind than the row asks for: numbers where text or objects belong, text
// where numbers or bytes belong, a dictionary for an array and the reverse.
Value wrongKindFor(ArgKind kind) {
  switch (kind) {
    case ArgKind::Path:
    case ArgKind::String:
    case ArgKind::URL:
      return Value(int32_t(7));
    case ArgKind::Array:
      return Value::dictionary({{"a", Value("b")}});
    case ArgKind::Dictionary:
      return Value::array({Value("x")});
    case ArgKind::Object:
      return Value::date(1.5);
    case ArgKind::Data:
    case ArgKind::BytePath:
    case ArgKind::ByteName:
    case ArgKind::FSRef:
    case ArgKind::Name:
    case ArgKind::Record:
      return Value::array();
    default:  // every number kind
      return Value("not a number");
  }
}

// The row's arguments, each of the wrong kind: the payload itself for one argument, the
// numbered set for more, a stray string for none.
Value wrongArguments(const ha::CommandRow& row) {
  const size_t n = row.argCount();
  if (n == 0) return Value("stray");
  if (n == 1) return wrongKindFor(row.args[0]);
  Value::Dictionary set;
  for (size_t i = 0; i < n; ++i) set[std::to_string(i)] = wrongKindFor(row.args[i]);
  return Value::dictionary(set);
}

struct CommandTableOverTheWire : ::testing::Test {
  ha::test::TempDir scratch;
  ha::test::RunningAgent agent;
  ha::test::ProtocolClient client;

  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    // Whatever an operation does with a missing path stays in the scratch folder.
    agent.launcher = {"/usr/bin/env", "--chdir=" + scratch.path().string()};
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_TRUE(ha::test::logIn(client, agent.port())) << agent.log();
  }

  // The reply's code; a lost session fails the case and is logged in again. The last error
  // is cleared first: a command that leaves it alone must not answer with the one before.
  int32_t codeOf(int32_t code, const Value& arguments, const char* form) {
    EXPECT_EQ(ha::test::askAgent(client, 1008, Value(int32_t(0))).second, 0);
    auto reply = client.call(ha::test::agentRequest(ha::FourCC(uint32_t(code)), arguments), 60);
    if (reply) return reply->header.errCode;
    ADD_FAILURE() << code << " " << form << ": the session ended";
    client.close();
    EXPECT_TRUE(ha::test::logIn(client, agent.port()));
    return 0;
  }
};

TEST_F(CommandTableOverTheWire, EveryCodeReachesItsOperationAndTheSessionGoesOn) {
  for (const ha::CommandRow& row : ha::commandTable()) {
    SCOPED_TRACE(std::to_string(row.code) + " " + std::string(row.operation));
    EXPECT_NE(codeOf(row.code, Value(), "without arguments"), kUnknownRequest);
    EXPECT_NE(codeOf(row.code, wrongArguments(row), "with arguments of the wrong kind"), kUnknownRequest);
  }
  EXPECT_TRUE(agent.process->running());
  EXPECT_EQ(ha::test::askAgent(client, 1008, Value(int32_t(-43))).second, -43) << "the session still answers";
  EXPECT_EQ(ha::test::askAgent(client, 1009, Value()).first.intValue(), -43);
}

// 1113 (noteFileSystemChanged:) only clears the last error, whatever path it names.
constexpr int32_t kNoteFileSystemChanged = 1113;

// A file command that takes an argument never succeeds without it: a missing path, reference
// or record is an error code (or, for a task, the failed status -1; for a threaded form, an
// error in its command's record), never a zeroed record or a "done".
TEST_F(CommandTableOverTheWire, EveryFileCodeTakingAnArgumentAnswersAnErrorWithoutIt) {
  std::string succeeded;
  for (const ha::CommandRow& row : ha::commandTable()) {
    if (row.family == ha::CommandFamily::Session || row.argCount() == 0) continue;
    if (row.code == kNoteFileSystemChanged) continue;
    EXPECT_EQ(ha::test::askAgent(client, 1008, Value(int32_t(0))).second, 0);
    const auto [value, code] = ha::test::askAgent(client, uint32_t(row.code), Value());
    const Value* status = value.isDictionary() ? value.find("0") : &value;
    bool failedStatus = status && status->isNumber() && status->intValue() == -1;
    // A threaded form answers its command's ID; the command's record holds the error.
    if (row.result == ha::ResultKind::CommandID && code == 0 && value.isNumber() && value.longLongValue() > 0) {
      failedStatus = ha::test::askAgent(client, 1000, value).first.intValue() != 0;
      ha::test::askAgent(client, 1002, value);
    }
    if (code == 0 && !failedStatus)
      succeeded += " " + std::to_string(row.code) + " " + std::string(row.operation) + "\n";
  }
  EXPECT_EQ(succeeded, "") << "answered 0 without their argument";
  EXPECT_TRUE(agent.process->running());
}

// Refused for want of their argument, the rows that answer a set (or an ID set) still
// answer one, empty, beside the error: their reply is never missing. 1113 with nothing to
// note answers 0 and nothing.
TEST_F(CommandTableOverTheWire, RowsAnsweringASetKeepTheirReplyWithoutTheirArgument) {
  for (int32_t code : {1056, 1057, 1103, 10702, 10703, 11901, 11903}) {
    SCOPED_TRACE(code);
    const ha::CommandRow* row = ha::findCommand(code);
    ASSERT_TRUE(row && (row->result == ha::ResultKind::Set || row->result == ha::ResultKind::IDSet));
    EXPECT_EQ(ha::test::askAgent(client, 1008, Value(int32_t(0))).second, 0);
    auto reply = client.call(ha::test::agentRequest(ha::FourCC(uint32_t(code)), Value()), 60);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->header.errCode, 0);
    ASSERT_TRUE(reply->value) << "no reply object";
    EXPECT_TRUE(reply->value->isDictionary()) << reply->value->describe();
    EXPECT_EQ(reply->value->find("0"), nullptr) << "no ID nor result that reads as one: " << reply->value->describe();
  }
  EXPECT_EQ(ha::test::askAgent(client, 1008, Value(int32_t(-43))).second, -43);
  auto noted = client.call(ha::test::agentRequest(ha::FourCC(uint32_t(kNoteFileSystemChanged)), Value()));
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->header.errCode, 0);
  EXPECT_FALSE(noted->value);
}

TEST_F(CommandTableOverTheWire, CodesOutsideTheTableAnswerUnknownRequest) {
  for (int32_t code : {1004, 1094, 1198, 1199, 1200, 13203}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ha::findCommand(code), nullptr);
    EXPECT_EQ(codeOf(code, Value(), "without arguments"), kUnknownRequest);
    EXPECT_EQ(codeOf(code, ha::test::argumentSet({Value("x"), Value(int32_t(1))}), "with arguments"), kUnknownRequest);
  }
  EXPECT_EQ(ha::test::askAgent(client, 1009, Value()).first.intValue(), kUnknownRequest) << "the session still answers";
}

}  // namespace
