#pragma once
// What the settings store needs of the helper tool's client: one task dictionary in, the
// tool's reply out, which the caller judges with parseHelperReply (helper/helper_reply.h).
// HSASecureToolInterface is the real one; tests give their own.
#include <optional>

#include "base/value.h"

namespace ha {

class SecureToolRunner {
 public:
  virtual ~SecureToolRunner() = default;
  // The reply; an error reply ({"returnString": the error marker}, or the error number of
  // a refused authorization); an empty dictionary when the tool gave none; nothing when no
  // tool can run here at all (the caller has been told by a beep).
  virtual std::optional<Value> performCommandAuthenticated(const Value& task, bool useAuthorizationView) = 0;
};

}  // namespace ha
