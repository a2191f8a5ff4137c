/*
 * Translates between framework errors, exit statuses and wait statuses, and collects a child's
 * status. The way out and back is not a round trip: a denial, -60005, leaves a tool as status 2
 * and reaches its starter as 5362.
 */
#include "helper/helper_errors.h"

#include <errno.h>
#include <sys/wait.h>

#include "base/darwin_errno.h"
#include "base/errors.h"

namespace ha {

int MoreSecErrorToHelperToolResult(int error) {
  if (error == 0) return 0;
  if (error == kHelperAuthorizationDenied) return 2;
  if (error == kHelperAuthorizationCanceled) return 3;
  // A status received from another tool passes on unchanged: 5363 gives 5363 - 5361 + 1 = 3.
  if (error >= kHelperToolExitStatus1 && error <= kHelperToolExitStatus4) return error - kHelperToolExitStatus1 + 1;
  return 4;
}

const char* helperToolErrorText(int error) {
  switch (error) {
    case kDarwinEPIPE:
      return "its caller's request ended before it was whole";
    case kDarwinETIMEDOUT:
      return "its caller's request did not come in time";
    case kDarwinEINVAL:
      return "its caller's request was not a request";
    case kHelperToolExitStatus1:
      return "wrong arguments, or a tool that is not setuid root and cannot be repaired";
    case kHelperAuthorizationDenied:
      return "the authorization was refused";
    case kHelperAuthorizationCanceled:
      return "the authorization was cancelled";
    // 5361 has its own case above, so the range test here is met by 5362 to 5364.
    default:
      return error >= kHelperToolExitStatus1 && error <= kHelperToolExitStatus4 ? "its privileged copy failed"
                                                                                : "a system call failed";
  }
}

int MoreSecHelperToolResultToError(int exitStatus) {
  if (exitStatus == 0) return 0;
  if (exitStatus >= 1 && exitStatus <= 4) return kHelperToolExitStatus1 + exitStatus - 1;
  return kHelperToolExitStatus4;
}

int helperToolWaitStatusToError(int waitStatus) {
  // WEXITSTATUS has a meaning only after a normal exit, so this test must come first.
  if (WIFEXITED(waitStatus)) return MoreSecHelperToolResultToError(WEXITSTATUS(waitStatus));
  return kHelperToolExitStatus4;
}

int waitForHelperChild(pid_t pid, int* waitStatus) {
  bool retriedChild = false;
  for (;;) {
    if (waitpid(pid, waitStatus, 0) == pid) return 0;
    if (errno == EINTR) continue;
    // ECHILD is retried a single time, so a child that cannot be waited for ends the loop with an
    // error; interruptions are retried without limit.
    if (errno == ECHILD && !retriedChild) {
      retriedChild = true;
      continue;
    }
    return lastDarwinErrno();
  }
}

}  // namespace ha
