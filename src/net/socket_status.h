#pragma once
// What a socket call gives back: its result and how it ended, as one value for its caller
// to act on (the rule: REPLIES.md beside this file). Nothing keeps "the last error" of a
// connection.
#include <optional>
#include <string>
#include <utility>

#include "base/errors.h"

namespace ha {

// How a call ended: 0, or the Darwin code of its failure (negative: a classic code) with a
// short reason for the log.
class [[nodiscard]] SocketStatus {
 public:
  SocketStatus() = default;
  static SocketStatus failed(int code, std::string why = {}) { return SocketStatus(code, std::move(why)); }

  bool ok() const { return code_ == 0; }
  explicit operator bool() const { return ok(); }
  int code() const { return code_; }
  const std::string& why() const { return why_; }
  // As an error object of the code's domain (nothing for a success).
  std::optional<Error> error() const {
    if (ok()) return std::nullopt;
    return Error(std::string(code_ > 0 ? kPOSIXErrorDomain : kOSStatusErrorDomain), code_,
                 why_.empty() ? std::nullopt : std::optional<std::string>(why_));
  }

 private:
  SocketStatus(int code, std::string why) : code_(code), why_(std::move(why)) {}
  int code_ = 0;
  std::string why_;
};

// A value and how the call that made it ended; the value is its default when it failed.
template <class T>
struct [[nodiscard]] SocketResult {
  T value{};
  SocketStatus status;

  bool ok() const { return status.ok(); }
  explicit operator bool() const { return ok(); }
};

}  // namespace ha
