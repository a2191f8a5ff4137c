#pragma once
// Self-repair of a helper tool that has lost its setuid-root state.
//
// Only the running file itself (the inode behind /proc/self/exe) is ever made setuid, and
// only when nobody but root could have put its contents there: it is owned by root, a
// regular file with one link, writable by nobody else, in a chain of folders owned by root
// and writable by nobody else. Anything else is refused and logged.
#include <string>

#include "helper/helper_tool.h"

namespace ha {

inline constexpr const char* kSelfRepairArgument = "--self-repair";
// The privileged starter: fixed, whatever the environment says (it is cleared anyway).
inline constexpr const char* kPrivilegedStarterPath = "/usr/bin/pkexec";

// Whether the file open on `fd`, found at `path`, may be made setuid root; the reason for a
// refusal in *why.
bool isRepairableToolFile(int fd, const std::string& path, std::string* why);

// The privileged copy's side ("--self-repair"): the process ID is already written. On a
// start by real user 0 of a repairable file: owner root, mode 04555, then the request
// stream (without the 32-byte prefix) is served. Otherwise 5361.
int repairRunningToolAndServe(const std::string& path, int requestFd, int replyFd, const HelperCommandProc& procedure);

// The unprivileged tool's side, after the 32-byte prefix: starts the privileged starter
// with this program's path and "--self-repair", forwards the rest of the request stream,
// relays the reply and its descriptors, and answers from the copy's exit status (the
// starter's refusals, 127 and 126, as -60005 and -60006). A file
// that is not repairable: logged, 5361, nothing started, no reply.
int relayThroughPrivilegedCopy(const std::string& path, int requestFd, int replyFd);

}  // namespace ha
