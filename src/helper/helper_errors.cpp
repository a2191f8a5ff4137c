#include "helper/helper_errors.h"

#include <errno.h>
#include <sys/wait.h>

#include "base/darwin_errno.h"

namespace ha {

int MoreSecErrorToHelperToolResult(int error) {
  if (error == 0) return 0;
  if (error == kHelperAuthorizationDenied) return 2;
  if (error == kHelperAuthorizationCanceled) return 3;
  if (error >= kHelperToolExitStatus1 && error <= kHelperToolExitStatus4) return error - kHelperToolExitStatus1 + 1;
  return 4;
}

int MoreSecHelperToolResultToError(int exitStatus) {
  if (exitStatus == 0) return 0;
  if (exitStatus >= 1 && exitStatus <= 4) return kHelperToolExitStatus1 + exitStatus - 1;
  return kHelperToolExitStatus4;
}

int helperToolWaitStatusToError(int waitStatus) {
  if (WIFEXITED(waitStatus)) return MoreSecHelperToolResultToError(WEXITSTATUS(waitStatus));
  return kHelperToolExitStatus4;
}

int waitForHelperChild(pid_t pid, int* waitStatus) {
  bool retriedChild = false;
  for (;;) {
    if (waitpid(pid, waitStatus, 0) == pid) return 0;
    if (errno == EINTR) continue;
    if (errno == ECHILD && !retriedChild) {
      retriedChild = true;
      continue;
    }
    return lastDarwinErrno();
  }
}

}  // namespace ha
