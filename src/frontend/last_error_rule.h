#pragma once
// How a file command changes its session's last error, the code its reply carries and what
// 1009 reads back. Every command clears it on entry and leaves the code its handler answers
// (its operation's, or a refusal's); 1008 sets the code the client sends. The commands in
// the table below are the only ones that leave it as the previous command left it, each in
// its own way. The dispatcher applies this in one place (command_dispatch.cpp).
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/value.h"

namespace ha {

enum class KeepsLastError {
  // It reaches no operation: only a code its handler answers itself (a refused argument,
  // too large a block) replaces the previous one.
  UnlessItAnswersACode,
  // Its operation neither clears nor sets the last error: what the operation met stays
  // out of the reply.
  Always,
  // The invisible items: with no path to answer, the previous code; with one, the code of
  // the call that asked for its hidden flag (for a file's free name, where nothing exists
  // yet, that call's 2).
  UntilItMakesSomething,
};

struct CommandLeavingLastErrorAlone {
  int32_t code;
  KeepsLastError keeps;
};

// Sorted by code.
inline constexpr std::array<CommandLeavingLastErrorAlone, 14> kCodesLeavingLastErrorAlone = {{
    {1007, KeepsLastError::UnlessItAnswersACode},     // userGroupMapper
    {1009, KeepsLastError::UnlessItAnswersACode},     // lastError: reads it
    {1164, KeepsLastError::UnlessItAnswersACode},     // setClientByteOrder:
    {1165, KeepsLastError::UnlessItAnswersACode},     // clientByteOrder
    {1167, KeepsLastError::UnlessItAnswersACode},     // executeReadBlockCommand:
    {10071, KeepsLastError::UnlessItAnswersACode},    // setUserGroupMapper:
    {10571, KeepsLastError::Always},                  // makeTempDirectory
    {10572, KeepsLastError::Always},                  // makeTempFile
    {10573, KeepsLastError::UntilItMakesSomething},   // makeInvisibleTempDirectory
    {10574, KeepsLastError::UntilItMakesSomething},   // makeInvisibleTempFile
    {11641, KeepsLastError::UnlessItAnswersACode},    // setClientDataWidth:
    {11642, KeepsLastError::UnlessItAnswersACode},    // setClientINodeWidth:
    {11651, KeepsLastError::UnlessItAnswersACode},    // clientDataWidth
    {11652, KeepsLastError::UnlessItAnswersACode},    // clientINodeWidth
}};
static_assert(std::is_sorted(kCodesLeavingLastErrorAlone.begin(), kCodesLeavingLastErrorAlone.end(),
                             [](const auto& a, const auto& b) { return a.code < b.code; }));

inline std::optional<KeepsLastError> howItKeepsLastError(int32_t commandCode) {
  auto it = std::lower_bound(kCodesLeavingLastErrorAlone.begin(), kCodesLeavingLastErrorAlone.end(), commandCode,
                             [](const CommandLeavingLastErrorAlone& row, int32_t code) { return row.code < code; });
  if (it == kCodesLeavingLastErrorAlone.end() || it->code != commandCode) return std::nullopt;
  return it->keeps;
}

inline bool leavesLastErrorAlone(int32_t commandCode) { return howItKeepsLastError(commandCode).has_value(); }

// The session's last error after command `commandCode`, which answered `answer` with the
// code `left` (none: it reached nothing that gives one). The commands kept Always take no
// arguments and all have handlers, so no refusal of the dispatcher's is lost by the rule.
inline int32_t lastErrorAfter(int32_t commandCode, int32_t before, std::optional<int32_t> left,
                              const Value& answer) {
  const auto keeps = howItKeepsLastError(commandCode);
  if (!keeps) return left.value_or(0);
  switch (*keeps) {
    case KeepsLastError::UnlessItAnswersACode:
      return left.value_or(before);
    case KeepsLastError::Always:
      return before;
    case KeepsLastError::UntilItMakesSomething:
      return answer.isNull() ? before : left.value_or(0);
  }
  return before;
}

// The session's last error after command `commandCode`, whose answer could not be encoded
// for its reply (`failure`): the code the command answered, as if it had answered that.
inline int32_t lastErrorAfterUnencodableReply(int32_t commandCode, int32_t before, int32_t failure) {
  return howItKeepsLastError(commandCode) == KeepsLastError::Always ? before : failure;
}

}  // namespace ha
