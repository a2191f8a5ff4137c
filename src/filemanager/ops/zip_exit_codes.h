#pragma once
// What the exit status of Info-ZIP's zip and unzip means to the client: 0 stays 0, every
// other status becomes a classic code (a status of -1, a tool that did not run or exit,
// counts as "any other").
#include <cstdint>

namespace ha::ops {

// The code of an archiving failure that no exit status names (zip's 12, "nothing to do").
inline constexpr int16_t kArchiveToolFailedErr = -9070;

int16_t zipExitResult(int status);
int16_t unzipExitResult(int status);

}  // namespace ha::ops
