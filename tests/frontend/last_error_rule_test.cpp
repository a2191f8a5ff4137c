// labels: unit
// The session's last error as the dispatcher settles it: each command clears it on entry
// except the few listed to leave it alone; each command session (connection) keeps its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "base/errors.h"
#include "frontend/command_table.h"
#include "frontend/core_file_manager.h"
#include "frontend/last_error_rule.h"
#include "support/temp_root.h"

using namespace ha;

namespace {

constexpr int32_t kPrevious = -43;

struct Case {
  int32_t code;
  Value arguments;
};

// The code a command answers right after one that left -43.
int32_t codeAfterAFailure(VLCoreFileManager& fe, const Case& c) {
  return *fe.executeSerializedCommand(c.code, c.arguments, kPrevious).code;
}

TEST(LastErrorRule, EveryListedCodeIsACommandAndTheListIsSorted) {
  for (const auto& listed : kCodesLeavingLastErrorAlone) {
    const CommandRow* row = findCommand(listed.code);
    ASSERT_NE(row, nullptr) << listed.code;
    // A command whose operation's code the rule drops must have nothing else to report:
    // no argument the dispatcher could refuse, a handler to run.
    if (listed.keeps != KeepsLastError::UnlessItAnswersACode) {
      EXPECT_EQ(row->argCount(), 0u) << listed.code;
      EXPECT_NE(row->handler, nullptr) << listed.code;
    }
  }
  EXPECT_TRUE(leavesLastErrorAlone(1165));
  EXPECT_FALSE(leavesLastErrorAlone(1166));
  EXPECT_FALSE(leavesLastErrorAlone(1008));
}

TEST(LastErrorRule, FrontEndAnswersAndTemporaryNamesKeepThePreviousCode) {
  VLCoreFileManager fe;
  const Case keep[] = {{1007, Value()},           {1009, Value()},         {1164, Value(int32_t(1))},
                       {1165, Value()},           {1167, Value(int32_t(8))}, {10071, Value()},
                       {11641, Value(int32_t(64))}, {11642, Value(int32_t(64))}, {11651, Value()},
                       {11652, Value()},          {10572, Value()}};
  for (const auto& c : keep) EXPECT_EQ(codeAfterAFailure(fe, c), kPrevious) << c.code;
}

// Their operations give the code of what they met (no folder for temporary items in an empty
// root: 2); the rule keeps it out, except the hidden flag's code once an invisible item has
// a path: the folder's once it exists, and the free file name's, where nothing exists (2).
TEST(LastErrorRule, TemporaryItemsKeepThePreviousCodeWhateverTheirOperationMet) {
  test::TempRoot root;
  VLCoreFileManager fe;
  for (int32_t code : {10571, 10572, 10573}) EXPECT_EQ(codeAfterAFailure(fe, {code, Value()}), kPrevious) << code;
  EXPECT_EQ(codeAfterAFailure(fe, {10574, Value()}), kDarwinENOENT);

  std::filesystem::create_directories(root / "var/lib/halvoagent/tmp");
  const CommandReply made = fe.executeSerializedCommand(10573, Value(), kPrevious);
  ASSERT_TRUE(made.value.isString());
  EXPECT_NE(*made.code, kPrevious) << "the hidden flag's code";
  std::error_code ignored;
  std::filesystem::remove(made.value.stringValue(), ignored);
}

// The rule alone, for each way of keeping: what a handler answers against what it left.
TEST(LastErrorRule, EachWayOfKeepingWeighsTheAnswer) {
  struct Case {
    int32_t command;
    std::optional<int32_t> left;
    Value answer;
    int32_t after;
  };
  const Case cases[] = {
      {1020, std::nullopt, Value(), 0},        {1020, 5, Value(), 5},
      {1165, std::nullopt, Value(1), kPrevious}, {1167, -108, Value(), -108},
      {10571, 2, Value(), kPrevious},          {10571, 0, Value("/t"), kPrevious},
      {10573, 2, Value(), kPrevious},          {10573, 0, Value("/t"), 0},
      {10573, 1, Value("/t"), 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lastErrorAfter(c.command, kPrevious, c.left, c.answer), c.after) << c.command << " " << c.left.value_or(-1);
}

TEST(LastErrorRule, EveryOtherCommandClearsItOnEntry) {
  VLCoreFileManager fe;
  const Case clear[] = {{1005, Value::boolean(false)}, {1006, Value()}, {1010, Value()}, {1011, Value()},
                        {1012, Value(int32_t(0))},     {1013, Value()}, {1015, Value()}, {1047, Value()},
                        {1166, Value()},               {1300, Value()}, {1303, Value()}, {1307, Value()},
                        {1020, Value("/")},            {1053, Value("/tmp/../")}};
  for (const auto& c : clear) EXPECT_EQ(codeAfterAFailure(fe, c), 0) << c.code;
  EXPECT_EQ(codeAfterAFailure(fe, {1008, Value(int32_t(5))}), 5);
  EXPECT_EQ(codeAfterAFailure(fe, {1004, Value()}), -909);  // unknown
}

// Two connections of one session pool share the front end; each keeps its own code.
TEST(LastErrorRule, EachCommandSessionKeepsItsOwnCode) {
  VLCoreFileManager fe;
  int32_t first = 0, second = 0;
  first = *fe.executeSerializedCommand(1004, Value(), first).code;
  EXPECT_EQ(first, -909);
  EXPECT_EQ(fe.executeSerializedCommand(1009, Value(), second).value, Value(int32_t(0)));
  EXPECT_EQ(fe.executeSerializedCommand(1009, Value(), first).value, Value(int32_t(-909)));
}

// Clearing the last error is no system call's business: errno stays as it was.
TEST(LastErrorRule, ClearingLeavesErrnoAlone) {
  VLCoreFileManager fe;
  int32_t lastError = kPrevious;
  errno = 13;
  lastError = *fe.executeSerializedCommand(1008, Value(int32_t(0)), lastError).code;
  lastError = *fe.executeSerializedCommand(1006, Value(), lastError).code;
  EXPECT_EQ(errno, 13);
  EXPECT_EQ(lastError, 0);
}

}  // namespace
