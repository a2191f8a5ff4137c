// labels: integration
// The reply code of a file command over TCP right after a failing one: every code of the
// path, catalog/fork/volume and whole-item families is sent once on an ext4 item without an
// ACL, first after a cleared last error and then right after 1088 failed on the same item
// (last error 2). A command that succeeds the first time must not answer that 2 the second
// time, unless it is one of the few that leave the last error alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "file_command_calls.h"
#include "frontend/command_table.h"
#include "frontend/last_error_rule.h"

namespace {

using ha::ArgKind;
using ha::Value;

constexpr int32_t kNoSuchList = 2;  // 1088 on an item without an ACL

// Operations that act on the volume or the machine beyond the item (mounts, snapshots,
// startup folders, programs): not sent here.
constexpr std::string_view kBeyondTheItem[] = {"mount", "Mount", "eject", "Eject", "Snapshot", "DMG",
                                               "bless", "ShellTask", "AppleScript", "Permissions"};

bool reachesBeyondTheItem(std::string_view operation) {
  for (auto word : kBeyondTheItem)
    if (operation.find(word) != std::string_view::npos) return true;
  return false;
}

struct LastErrorAfterAFailure : ha::test::FileCommandsOnExt4 {
  // The item afresh: "item" with content and no ACL (unlocked first: 1052 locks it).
  void renewItem() {
    ask(1051, Value(path("item")));
    ::unlink(path("item").c_str());
    std::ofstream(path("item")) << "content";
    ASSERT_EQ(::chmod(path("item").c_str(), 0644), 0);
  }
  Value itemReference() {
    const Value set = ask(1118, Value(path("item"))).first;
    const Value* ref = set.isDictionary() ? set.find("1") : nullptr;
    return ref ? *ref : Value(ha::Bytes(80));
  }
  // Arguments that name the item wherever the row takes one.
  Value argumentFor(ArgKind kind) {
    switch (kind) {
      case ArgKind::Path:
      case ArgKind::String:
        return Value(path("item"));
      case ArgKind::BytePath:
      case ArgKind::ByteName:
      case ArgKind::Data:
        return bytes(path("item"));
      case ArgKind::FSRef:
        return itemReference();
      case ArgKind::Name:
        return Value(ha::Bytes(512));
      case ArgKind::Array:
        return Value::array();
      case ArgKind::Dictionary:
        return Value::dictionary();
      case ArgKind::Bool:
        return Value::boolean(false);
      case ArgKind::Double:
        return Value(0.0);
      default:
        return Value(int32_t(0));
    }
  }
  Value argumentsFor(const ha::CommandRow& row) {
    const size_t n = row.argCount();
    if (n == 0) return Value();
    if (n == 1) return argumentFor(row.args[0]);
    Value::Dictionary set;
    for (size_t i = 0; i < n; ++i) set[std::to_string(i)] = argumentFor(row.args[i]);
    return Value::dictionary(set);
  }
  // The reply code of `row` sent on a fresh item after `before`.
  int32_t codeAfter(const ha::CommandRow& row, uint32_t before, const Value& beforeArguments) {
    renewItem();
    ask(before, beforeArguments);
    return ask(uint32_t(row.code), argumentsFor(row)).second;
  }
};

TEST_F(LastErrorAfterAFailure, EverySuccessAnswersZeroUnlessItLeavesTheLastErrorAlone) {
  const Value listQuery = args({bytes(path("item")), Value::boolean(false)});
  renewItem();
  ASSERT_EQ(ask(1088, listQuery).second, kNoSuchList);
  std::string stale, succeeded, kept;
  for (const ha::CommandRow& row : ha::commandTable()) {
    if (row.family == ha::CommandFamily::Session || reachesBeyondTheItem(row.operation)) continue;
    SCOPED_TRACE(std::to_string(row.code) + " " + std::string(row.operation));
    const int32_t cleared = codeAfter(row, 1008, Value(int32_t(0)));
    if (cleared != 0) continue;  // fails here in its own way
    succeeded += " " + std::to_string(row.code);
    // A second run may meet what the first left (an archive made, a fork open): only the
    // failure's own code, 2, is the previous command's.
    const int32_t afterFailure = codeAfter(row, 1088, listQuery);
    if (afterFailure == kNoSuchList && ha::leavesLastErrorAlone(row.code)) kept += " " + std::to_string(row.code);
    if (afterFailure == kNoSuchList && !ha::leavesLastErrorAlone(row.code)) stale += " " + std::to_string(row.code) + " " + std::string(row.operation) + " answered " +
                            std::to_string(afterFailure) + "\n";
  }
  EXPECT_EQ(stale, "") << "successes that answered the previous command's code";
  // The list commands on an item without a list succeed: the table reaches them.
  for (const char* code : {" 1089", " 1091", " 1092"}) EXPECT_NE(succeeded.find(code), std::string::npos) << code;
  EXPECT_EQ(kept, " 10571 10572") << "the temporary items leave the last error alone";
  EXPECT_TRUE(agent.process->running());
}

}  // namespace
