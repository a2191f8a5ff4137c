#pragma once
// How a file command changes its session's last error, the code its reply carries and what
// 1009 reads back. Every command clears it on entry and leaves the code its operation sets;
// the commands listed here leave it as the previous command left it (a setting of the front
// end alone, the temporary items), unless their operation sets one itself. 1008 sets the
// code the client sends. The dispatcher applies this in one place (command_dispatch.cpp).
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace ha {

// Sorted.
inline constexpr std::array<int32_t, 14> kCodesLeavingLastErrorAlone = {
    1007,   // userGroupMapper
    1009,   // lastError: reads it
    1164,   // setClientByteOrder:
    1165,   // clientByteOrder
    1167,   // executeReadBlockCommand:
    10071,  // setUserGroupMapper:
    10571,  // makeTempDirectory
    10572,  // makeTempFile
    10573,  // makeInvisibleTempDirectory: the hidden flag's code once a folder was made
    10574,  // makeInvisibleTempFile
    11641,  // setClientDataWidth:
    11642,  // setClientINodeWidth:
    11651,  // clientDataWidth
    11652,  // clientINodeWidth
};
static_assert(std::is_sorted(kCodesLeavingLastErrorAlone.begin(), kCodesLeavingLastErrorAlone.end()));

inline bool leavesLastErrorAlone(int32_t commandCode) {
  return std::binary_search(kCodesLeavingLastErrorAlone.begin(), kCodesLeavingLastErrorAlone.end(), commandCode);
}

// The session's last error after command `commandCode` whose operation left `left` (none:
// it set no code).
inline int32_t lastErrorAfter(int32_t commandCode, int32_t before, std::optional<int32_t> left) {
  return left.value_or(leavesLastErrorAlone(commandCode) ? before : 0);
}

}  // namespace ha
