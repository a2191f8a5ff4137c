/*
 * Judges a reply by its error: only a denied, canceled or unreachable authorization fails
 * wasAuthorized, so a reply with another error still passes it.
 */
#include "pane/core/secure_tool_runner.h"

#include "helper/dictionary_io.h"
#include "helper/helper_errors.h"
#include "helper/helper_request.h"

namespace ha {

bool wasAuthorized(const Value& reply) {
  int error = MoreSecGetErrorFromResponse(&reply);
  return error != kHelperAuthorizationDenied && error != kHelperAuthorizationCanceled &&
         error != kHelperAuthorizationUnreachable;
}

bool containsError(const Value& reply) { return helperReplyIsError(reply); }

}  // namespace ha
