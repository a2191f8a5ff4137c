#include "helper/helper_caller.h"

#include <sys/socket.h>
#include <unistd.h>

#include "base/darwin_errno.h"
#include "base/errors.h"
#include "base/unique_fd.h"
#include "helper/dictionary_io.h"
#include "helper/helper_errors.h"
#include "helper/helper_tool.h"
#include "helper/unix_io.h"

namespace ha {

namespace {

// The tool went away: a tool that ends without reading all of the request resets the
// connection rather than closing it. Its exit status says why.
bool toolWentAway(int err) { return err == kDarwinEPIPE || err == kDarwinECONNRESET; }

// Sends the prefix and the request, then reads the reply: the exchange's error.
int exchange(int socket, const Value& request, Value* reply) {
  const char prefix[kHelperAuthorizationPrefixBytes] = {};
  int err = MoreUNIXWrite(socket, prefix, sizeof prefix);
  if (!err) err = WriteDictionaryToDescriptor(request, socket);
  if (!err && shutdown(socket, SHUT_WR) != 0) err = lastDarwinErrno();
  if (!err) err = CopyDictionaryTranslatingDescriptors(socket, reply);
  return err;
}

}  // namespace

int MoreSecExecuteRequestInHelperTool(const std::string& toolPath, const Value& request, std::optional<Value>* reply) {
  reply->reset();
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return lastDarwinErrno();
  UniqueFd ours(ends[0]), theirs(ends[1]);
  char* const argv[] = {const_cast<char*>(toolPath.c_str()), nullptr};
  char* const noEnvironment[] = {nullptr};
  pid_t pid = fork();
  if (pid < 0) return lastDarwinErrno();
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies; every other descriptor of ours closes.
    if (dup2(theirs.get(), 0) < 0 || dup2(theirs.get(), 1) < 0) _exit(MoreSecErrorToHelperToolResult(lastDarwinErrno()));
    execve(argv[0], argv, noEnvironment);
    _exit(MoreSecErrorToHelperToolResult(lastDarwinErrno()));
  }
  theirs.reset();
  Value received;
  int err = exchange(ours.get(), request, &received);
  bool gotReply = err == 0;
  ours.reset();
  int waitStatus = 0;
  int waitErr = waitForHelperChild(pid, &waitStatus);
  if (err == 0 || toolWentAway(err)) err = waitErr ? waitErr : helperToolWaitStatusToError(waitStatus);
  if (err != 0) {
    if (gotReply) MoreSecCloseDescriptorArray(received.find(kMoreSecDescriptorsKey));
    return err;
  }
  *reply = std::move(received);
  return 0;
}

}  // namespace ha
