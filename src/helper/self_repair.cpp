/*
 * Gives a tool that has lost its setuid bit its mode back and still gets the waiting request
 * answered. The unprivileged process checks its own file, starts a copy of itself through the
 * privileged starter and joins the two streams; the copy checks again, changes the file and serves
 * the request. Between them they keep a fixed order: process ID from the copy, request to it,
 * reply back, and last the exit status.
 */
#include "helper/self_repair.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/console_log.h"
#include "base/darwin_errno.h"
#include "base/errors.h"
#include "base/unique_fd.h"
#include "helper/dictionary_io.h"
#include "helper/helper_errors.h"
#include "helper/privileges.h"
#include "helper/root_only_path.h"
#include "helper/unix_io.h"

namespace ha {

namespace {

bool refuseRepair(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

// The running inode itself, never whatever a path names now.
UniqueFd openRunningProgram() { return UniqueFd(open("/proc/self/exe", O_RDONLY | O_CLOEXEC)); }

// The privileged starter's own refusals (it never started the copy) as the authorization
// results they are; otherwise the copy's exit.
constexpr int kStarterNotAuthorized = 127;
constexpr int kStarterDismissed = 126;

// Both special cases need a normal exit; a child ended by a signal goes to the general conversion.
int copyResult(int waitStatus) {
  if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == kStarterNotAuthorized) return kHelperAuthorizationDenied;
  if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == kStarterDismissed) return kHelperAuthorizationCanceled;
  return helperToolWaitStatusToError(waitStatus);
}

}  // namespace

bool isRepairableToolFile(int fd, const std::string& path, std::string* why) {
  struct stat st, atPath;
  if (fstat(fd, &st) != 0) return refuseRepair(why, "cannot read the program file");
  if (!S_ISREG(st.st_mode)) return refuseRepair(why, "the program is not a regular file");
  if (st.st_uid != 0) return refuseRepair(why, "the program file is not owned by root");
  // The mode belongs to the inode, so with a second link the other name would become setuid as
  // well.
  if (st.st_nlink != 1) return refuseRepair(why, "the program file has more than one link");
  if (writableByOthers(st)) return refuseRepair(why, "the program file is writable by others");
  // Device and inode must both match. A link at the path has an inode of its own and is refused,
  // as is a file put there after the start.
  if (path.empty() || path.front() != '/' || lstat(path.c_str(), &atPath) != 0 || atPath.st_dev != st.st_dev ||
      atPath.st_ino != st.st_ino)
    return refuseRepair(why, "the program's path does not name the running file");
  std::string folderWhy;
  if (!isRootOnlyFolderChain(path, &folderWhy)) return refuseRepair(why, folderWhy);
  return true;
}

int repairRunningToolAndServe(const std::string& path, int requestFd, int replyFd, const HelperCommandProc& procedure) {
  // The real user is tested, not the effective one: a setuid start by an ordinary user has
  // effective root but fails here.
  if (getuid() != 0) {
    logError("Helper tool: a repair needs a start by root");
    return kHelperToolExitStatus1;
  }
  UniqueFd program = openRunningProgram();
  std::string why;
  if (!program || !isRepairableToolFile(program.get(), path, &why)) {
    logError("Helper tool: will not repair %s: %s", path.c_str(), why.c_str());
    return kHelperToolExitStatus1;
  }
  if (int err = MoreSecSetPrivilegedEUID()) return err;
  int err = 0;
  // The owner is set before the mode, since a change of owner can clear the setuid bit. The error
  // is kept until the effective user has been put back.
  if (fchown(program.get(), 0, gid_t(-1)) != 0 || fchmod(program.get(), 04555) != 0) err = lastDarwinErrno();
  if (int back = MoreSecTemporarilySetNonPrivilegedEUID()) return back;
  if (err) return err;
  program.reset();
  return ReadAndDispatchCommand(requestFd, replyFd, HelperAuthorization{requestFd}, procedure);
}

int relayThroughPrivilegedCopy(const std::string& path, int requestFd, int replyFd) {
  UniqueFd program = openRunningProgram();
  std::string why;
  // The same check the copy makes, done first so that the starter is not run for a file the copy
  // would refuse.
  if (!program || !isRepairableToolFile(program.get(), path, &why)) {
    logError("Helper tool: not setuid root and not repairable (%s): %s", path.c_str(), why.c_str());
    return kHelperToolExitStatus1;
  }
  program.reset();

  int ends[2];
  // Close-on-exec shuts both original ends in the child; the duplicates on 0 and 1 do not inherit
  // the flag and stay open.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return lastDarwinErrno();
  UniqueFd ours(ends[0]), theirs(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDOUT_FILENO);
  std::string starter = kPrivilegedStarterPath, repair = kSelfRepairArgument;
  char* argv[] = {starter.data(), const_cast<char*>(path.c_str()), repair.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid;
  int spawned = posix_spawn(&pid, starter.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number and does not report it through errno.
  if (spawned != 0) return darwinErrno(spawned);
  // While this process held the child's end too, a child that died early would never show as end
  // of file on `ours`.
  theirs.reset();

  pid_t copyPid;  // the copy announces itself first; the wait below goes by our own child
  int err = MoreUNIXRead(ours.get(), &copyPid, sizeof copyPid);
  if (!err) {
    err = MoreUNIXCopyDescriptorToDescriptor(requestFd, ours.get());
    MoreUNIXSetReadDeadline(requestFd, std::nullopt);
    // Ends the request stream for the copy but leaves the other direction open for the reply.
    shutdown(ours.get(), SHUT_WR);
  }
  if (!err) {
    Value reply;
    err = CopyDictionaryTranslatingDescriptors(ours.get(), &reply);
    if (!err) {
      err = WriteDictionaryAndDescriptors(reply, replyFd);
      // Received descriptors belong to this process, so they are closed once passed on, whether or
      // not the write succeeded.
      MoreSecCloseDescriptorArray(reply.find(kMoreSecDescriptorsKey));
    }
  }
  // Closed before the wait: a copy still blocked on the socket is released by this, where
  // otherwise each side could wait for the other.
  ours.reset();
  int status = 0;
  int waited = waitForHelperChild(pid, &status);
  // A broken pipe only says that the other side went away, so the exit status replaces it: EPIPE
  // with exit 127 becomes kHelperAuthorizationDenied. Other errors are kept, though the child is
  // still waited for.
  if (err == 0 || err == kDarwinEPIPE) err = waited ? waited : copyResult(status);
  return err;
}

}  // namespace ha
