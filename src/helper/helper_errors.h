#pragma once
// Numbers of the helper-tool framework: what travels in a reply's error number, what the
// framework functions return, and how a tool's exit status stands for them.
#include <sys/types.h>

namespace ha {

inline constexpr int kHelperRequestRefused = 1000;   // the request failed the tool's validation
inline constexpr int kHelperToolExitStatus1 = 5361;  // 5361..5364: tool exit statuses 1..4
inline constexpr int kHelperToolExitStatus4 = 5364;  // also a tool that died by a signal
inline constexpr int kHelperFolderIgnoresOwnership = 5370;
inline constexpr int kHelperBadDescriptorList = 5401;  // a reply's descriptor entry is not an array
inline constexpr int kHelperObjectMissing = -4960;     // a framework object could not be made
inline constexpr int kHelperAuthorizationDenied = -60005;
inline constexpr int kHelperAuthorizationCanceled = -60006;
inline constexpr int kHelperAuthorizationUnreachable = -60008;  // polkit could not be asked

// Framework result → exit status: 0 → 0, -60005 → 2, -60006 → 3, 5361..5364 → 1..4, else 4.
int MoreSecErrorToHelperToolResult(int error);
// What a framework result means, for the tool's last log line.
const char* helperToolErrorText(int error);
// Exit status → framework result: 0 → 0, 1..4 → 5361..5364, else 5364.
int MoreSecHelperToolResultToError(int exitStatus);
// A wait status of a tool process: its exit status mapped as above; death by a signal → 5364.
int helperToolWaitStatusToError(int waitStatus);

// Waits for a child, repeating an interrupted wait and, once, one that fails with ECHILD.
// 0 and the wait status in *waitStatus, or an errno (Darwin numbering).
[[nodiscard]] int waitForHelperChild(pid_t pid, int* waitStatus);

}  // namespace ha
