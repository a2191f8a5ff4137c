// labels: unit parser
#include "frontend/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "frontend/core_file_manager.h"
#include "session_front_end.h"

using namespace ha;

namespace {

std::set<int32_t> codesWhere(bool (*pred)(const CommandRow&)) {
  std::set<int32_t> out;
  for (const auto& row : commandTable())
    if (pred(row)) out.insert(row.code);
  return out;
}

// Each code a client sends reaches its own row: no code twice (the lookup halves a sorted
// table), and every row names its operation.
TEST(CommandTable, EveryCodeReachesItsOwnRowAndNoCodeIsThereTwice) {
  auto table = commandTable();
  const auto twice = std::adjacent_find(table.begin(), table.end(),
                                        [](const auto& a, const auto& b) { return a.code >= b.code; });
  EXPECT_EQ(twice, table.end()) << (twice == table.end() ? 0 : twice->code) << " out of order or twice";
  for (const auto& row : table) {
    ASSERT_EQ(findCommand(row.code), &row) << row.code;
    EXPECT_FALSE(row.operation.empty()) << row.code;
  }
}

// What a reply packs is what its row declares: a result set has slots and only a result set
// has them (a set without slots would answer empty), none of them a set itself; only an ID
// set names entries of the finished command's results, one for a slot at most; arguments
// come first, without gaps.
TEST(CommandTable, EachRowsReplyAndArgumentsHaveAShapeItsKindsCanPack) {
  for (const auto& row : commandTable()) {
    SCOPED_TRACE(std::to_string(row.code) + " " + std::string(row.operation));
    const bool isSet = row.result == ResultKind::Set || row.result == ResultKind::IDSet;
    EXPECT_EQ(row.slotCount() > 0, isSet);
    for (size_t i = row.slotCount(); i < kMaxResultSlots; ++i) EXPECT_EQ(row.slots[i], ResultKind::None) << "slot " << i;
    for (size_t i = 0; i < row.slotCount(); ++i) {
      EXPECT_NE(row.slots[i], ResultKind::Set) << "slot " << i;
      EXPECT_NE(row.slots[i], ResultKind::IDSet) << "slot " << i;
    }
    const size_t keyed = row.result == ResultKind::IDSet ? row.slotCount() : 0;
    for (size_t i = keyed; i < row.resultKeys.size(); ++i) EXPECT_EQ(row.resultKeys[i], "") << "entry " << i;
    for (size_t i = row.argCount(); i < kMaxCommandArgs; ++i) EXPECT_EQ(row.args[i], ArgKind::None) << "argument " << i;
  }
}

// Two codes for one operation with one handler are one command under two numbers: a client
// may send either with the same arguments and read the same reply.
TEST(CommandTable, CodesSharingAnOperationAndItsHandlerTakeAndAnswerTheSame) {
  int shared = 0;
  for (const auto& a : commandTable())
    for (const auto& b : commandTable()) {
      if (a.code >= b.code || a.operation != b.operation || a.handler != b.handler) continue;
      ++shared;
      SCOPED_TRACE(std::to_string(a.code) + " and " + std::to_string(b.code));
      EXPECT_EQ(a.args, b.args);
      EXPECT_EQ(a.result, b.result);
      EXPECT_EQ(a.slots, b.slots);
      EXPECT_EQ(a.family, b.family);
    }
  EXPECT_GT(shared, 0) << "the fork reads are sent under two codes each";
}

TEST(CommandTable, EveryRowIsBound) {
  EXPECT_EQ(codesWhere([](const CommandRow& r) { return r.handler == nullptr; }), std::set<int32_t>{});
}

TEST(CommandTable, UnknownCodesAnswerUnknownRequest) {
  ha::test::SessionFrontEnd fe;
  for (int32_t code :
       {1004, 1094, 1095, 1127, 1198, 1199, 1200, 1208, 1299, 1305, 13203, 0, -1, 999, 132002, 2147483647}) {
    EXPECT_EQ(findCommand(code), nullptr) << code;
    fe.setLastError(0);
    EXPECT_TRUE(fe.executeSerializedCommand(code, Value("x")).isNull());
    EXPECT_EQ(fe.lastError(), -909) << code;
  }
}

}  // namespace
