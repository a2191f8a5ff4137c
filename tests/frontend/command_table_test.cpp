// labels: unit parser
#include "frontend/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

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

TEST(CommandTable, HoldsEveryCodeOnceInItsFamily) {
  auto table = commandTable();
  EXPECT_EQ(table.size(), 296u);
  std::map<CommandFamily, int> perFamily;
  for (const auto& row : table) ++perFamily[row.family];
  EXPECT_EQ(perFamily[CommandFamily::Session], 41);
  EXPECT_EQ(perFamily[CommandFamily::Path], 108);
  EXPECT_EQ(perFamily[CommandFamily::CatalogForkVolume], 78);
  EXPECT_EQ(perFamily[CommandFamily::WholeItem], 69);
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.code < b.code; }));
  for (const auto& row : table) {
    ASSERT_EQ(findCommand(row.code), &row);
    EXPECT_FALSE(row.operation.empty());
  }
}

TEST(CommandTable, ResultSetCodes) {
  std::set<int32_t> expected{1021,  1022,  1023,  1056,  1057,  1065,   1066,   1067,  1076,  1077,
                             1078,  1103,  1105,  1107,  1117,  1118,   1119,   1133,  1135,  1136,
                             1146,  1169,  1176,  1177,  1178,  10661,  10701,  10702, 10703, 10771,
                             11301, 11901, 11903, 13211, 13218, 132021, 132091, 132111};
  EXPECT_EQ(expected.size(), 38u);
  EXPECT_EQ(
      codesWhere([](const CommandRow& r) { return r.result == ResultKind::Set || r.result == ResultKind::IDSet; }),
      expected);
}

TEST(CommandTable, AsynchronousRows) {
  EXPECT_EQ(codesWhere([](const CommandRow& r) { return r.result == ResultKind::CommandID; }),
            (std::set<int32_t>{10331, 10581, 10591, 10601, 10602, 10611, 11491}));
  EXPECT_EQ(codesWhere([](const CommandRow& r) { return r.result == ResultKind::IDSet; }),
            (std::set<int32_t>{10661, 10702, 10703, 11901, 11903}));
  const CommandRow* aggregate = findCommand(10661);
  EXPECT_EQ(aggregate->slotCount(), 4u);
  EXPECT_EQ(aggregate->resultKeys[3], "rCount");
  EXPECT_EQ(findCommand(10703)->resultKeys[0], "");
}

TEST(CommandTable, SharedRowsAndArgumentShapes) {
  for (auto [a, b] : {std::pair{1143, 1144}, std::pair{13216, 13217}}) {
    EXPECT_EQ(findCommand(a)->operation, findCommand(b)->operation);
    EXPECT_EQ(findCommand(a)->args, findCommand(b)->args);
  }
  const CommandRow* write = findCommand(1145);
  EXPECT_EQ(write->argCount(), 6u);
  EXPECT_EQ(write->args[5], ArgKind::CommandID);
  EXPECT_EQ(findCommand(1006)->argCount(), 0u);
  EXPECT_EQ(findCommand(1158)->args[0], ArgKind::BytePath);
  EXPECT_EQ(findCommand(132111)->slots[2], ResultKind::Integer);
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
