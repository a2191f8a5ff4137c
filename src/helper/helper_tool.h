#pragma once
// The tool side of the helper-tool framework: one request a launch, read from the request
// descriptor and answered on the reply descriptor (both ends of the caller's socket pair).
//
// Stream from the caller: 32 bytes (ignored: the caller is identified by the socket, not by
// what it sends), then one framed request dictionary (dictionary_io.h). Stream back: one
// framed reply holding the error number, then the descriptors the reply lists.
#include <cstddef>
#include <functional>
#include <optional>

#include "base/value.h"

namespace ha {

// What the caller sends first: the external form of its authorization on the other
// platform, here 32 zero bytes, read and dropped by the tool.
inline constexpr size_t kHelperAuthorizationPrefixBytes = 32;

// Who asks: the request socket, whose peer credentials name the caller.
struct HelperAuthorization {
  int requestSocket = -1;
};

// The command procedure: acts on a request, may set a reply, and answers the error number
// that the framework puts into the reply (unless the reply already holds one).
using HelperCommandProc =
    std::function<int(const HelperAuthorization& auth, const Value& request, std::optional<Value>& reply)>;

// The authorization a privileged starter hands over: none here (identity is the socket).
std::optional<HelperAuthorization> MoreSecHelperToolCopyAuthRef();

// Reads the request, calls the procedure, returns to the real user, and sends the reply with
// its error number and descriptors; then closes the descriptors the reply lists. A request
// that cannot be read, or a failed return to the real user, gets no reply. Answers the
// framework's result (0, or why no reply went out).
int ReadAndDispatchCommand(int requestFd, int replyFd, const HelperAuthorization& auth,
                           const HelperCommandProc& procedure);

// Runs one request, repairing the tool first when it is not setuid root. argv as given to
// main (after the scrub). Answers the framework's result.
int MoreSecHelperToolMain(int requestFd, int replyFd, std::optional<HelperAuthorization> auth,
                          const HelperCommandProc& procedure, int argc, char** argv);

// A helper tool's entry: the scrub (keeping descriptors 0 to 2), SIGPIPE ignored, then
// MoreSecHelperToolMain on standard input and output. Answers the exit status.
int runHelperTool(int argc, char** argv, const HelperCommandProc& procedure);

}  // namespace ha
