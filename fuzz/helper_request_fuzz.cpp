// The helper tool's request stream (after its 32-byte prefix) through the tool's dispatch,
// with the request validation as the command procedure.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>

#include "base/unique_fd.h"
#include "helper/helper_request.h"
#include "helper/helper_tool.h"
#include "helper/unix_io.h"

namespace {
constexpr size_t kMaxInput = 60000;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int request[2], reply[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, request) != 0) return 0;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, reply) != 0) {
    close(request[0]);
    close(request[1]);
    return 0;
  }
  ha::UniqueFd caller(request[0]), tool(request[1]), replyOut(reply[0]), replyIn(reply[1]);
  // Whole inputs up to the fuzzer's usual length fit in the socket's buffer, so one thread
  // does: the stream is written and closed before the dispatch reads it.
  size = std::min(size, kMaxInput);
  if (size && send(caller.get(), data, size, MSG_DONTWAIT) != ssize_t(size)) return 0;
  shutdown(caller.get(), SHUT_WR);
  ha::ReadAndDispatchCommand(tool.get(), replyOut.get(), ha::HelperAuthorization{tool.get()},
                             [](const ha::HelperAuthorization&, const ha::Value& r, std::optional<ha::Value>& out) {
                               int result = ha::helperToolValidationResult(r);
                               if (result == 0) {
                                 out = ha::Value::dictionary();
                                 out->set(ha::kHelperReturnStringKey, ha::Value(ha::kHelperTaskSuccessful));
                               }
                               return result;
                             });
  return 0;
}
