/*
 * Serves one request per process. The entry prepares the process, and the main routine drops the
 * effective user to the real one before it looks at an argument or reads a byte. Control then goes
 * one of three ways: a setuid start dispatches the request itself, an unprivileged start relays it
 * to a privileged copy, and a start with the repair argument repairs the file and then dispatches.
 * Errors travel up as plain numbers and become an exit status only at the very end.
 */
#include "helper/helper_tool.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/console_log.h"
#include "helper/dictionary_io.h"
#include "helper/environment_scrub.h"
#include "helper/executable_path.h"
#include "helper/helper_errors.h"
#include "helper/privileges.h"
#include "helper/self_repair.h"
#include "helper/unix_io.h"

namespace ha {

namespace {
// How long a caller has to hand over its whole request: a silent or trickling caller must not
// park a tool that holds root as its saved user.
constexpr auto kRequestReadLimit = std::chrono::seconds(5);
}  // namespace

std::optional<HelperAuthorization> MoreSecHelperToolCopyAuthRef() { return std::nullopt; }

int ReadAndDispatchCommand(int requestFd, int replyFd, const HelperAuthorization& auth,
                           const HelperCommandProc& procedure) {
  Value request;
  if (int err = CopyDictionaryFromDescriptor(requestFd, &request)) return err;
  MoreUNIXSetReadDeadline(requestFd, std::nullopt);  // the request is in; the task takes its time
  std::optional<Value> reply;
  int result = procedure(auth, request, reply);
  if (!reply || !reply->isDictionary()) {
    if (reply) MoreSecCloseDescriptorArray(reply->find(kMoreSecDescriptorsKey));
    reply = Value::dictionary();
  }
  int err = MoreSecTemporarilySetNonPrivilegedEUID();
  if (!err) {
    // A procedure that returns 5 and sets no reply therefore sends a dictionary with error number
    // 5, while this function itself still answers 0.
    if (!reply->find(kMoreSecErrorNumberKey)) reply->set(kMoreSecErrorNumberKey, Value(int32_t(result)));
    err = WriteDictionaryAndDescriptors(*reply, replyFd);
  }
  MoreSecCloseDescriptorArray(reply->find(kMoreSecDescriptorsKey));
  return err;
}

int MoreSecHelperToolMain(int requestFd, int replyFd, std::optional<HelperAuthorization> auth,
                          const HelperCommandProc& procedure, int argc, char** argv) {
  auth.reset();  // nothing is handed over here; the socket stands for the caller
  // Taken before the drop below, after which geteuid() gives the real user and no longer shows a
  // setuid start.
  bool startedAsRoot = geteuid() == 0;
  if (int err = MoreSecTemporarilySetNonPrivilegedEUID()) return err;
  std::string path = MoreGetExecutablePath();
  if (path.empty()) return kHelperToolExitStatus1;

  if (argc == 2) {
    if (std::string(argv[1]) != kSelfRepairArgument) return kHelperToolExitStatus1;
    pid_t pid = getpid();
    // The relaying side reads exactly these bytes before it forwards the request, so nothing else
    // may be written ahead of them.
    if (int err = MoreUNIXWrite(replyFd, &pid, sizeof pid)) return err;
    return repairRunningToolAndServe(path, requestFd, replyFd, procedure);
  }
  if (argc != 1) return kHelperToolExitStatus1;

  char prefix[kHelperAuthorizationPrefixBytes];
  // Consumed on both routes below, so that the next byte on the stream is the start of the framed
  // request.
  if (int err = MoreUNIXRead(requestFd, prefix, sizeof prefix)) return err;
  if (startedAsRoot) return ReadAndDispatchCommand(requestFd, replyFd, HelperAuthorization{requestFd}, procedure);
  return relayThroughPrivilegedCopy(path, requestFd, replyFd);
}

int runHelperTool(int argc, char** argv, const HelperCommandProc& procedure) {
  std::optional<HelperAuthorization> auth = MoreSecHelperToolCopyAuthRef();
  int err = MoreSecDestroyInheritedEnvironment(kMoreSecKeepStandardFiles, argv);
  if (!err) err = MoreUNIXIgnoreSIGPIPE();
  // One absolute time covers the prefix and the request together; it does not start again with
  // each read.
  MoreUNIXSetReadDeadline(STDIN_FILENO, std::chrono::steady_clock::now() + kRequestReadLimit);
  if (!err) err = MoreSecHelperToolMain(STDIN_FILENO, STDOUT_FILENO, auth, procedure, argc, argv);
  if (err) logError("Helper tool ends with error %d (%s)", err, helperToolErrorText(err));
  return MoreSecErrorToHelperToolResult(err);
}

}  // namespace ha
