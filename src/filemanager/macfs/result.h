#pragma once
// What a call of the Mac-metadata layer gives: a value, or the Darwin errno of its failure.
// A Linux errno never leaves filemanager/macfs/: it is turned into the Darwin code at the
// one place it is read (Failure::fromErrno), right after the call that set it.
#include <cassert>
#include <utility>
#include <variant>

namespace ha::macfs {

// A failure: the Darwin errno the client is told, or a negative classic code where the
// layer knows a better one (-50 for the null reference); never 0.
struct Failure {
  int code;
  // The Darwin errno of the Linux call that just failed, read before anything can change it.
  static Failure fromErrno();
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: a value is a success
  Result(Failure failure) : v_(failure) { assert(failure.code != 0); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const T& operator*() const { return value(); }
  const T* operator->() const { return &value(); }
  // The code of the failure; 0 for a success.
  int error() const { return ok() ? 0 : std::get<1>(v_).code; }

 private:
  std::variant<T, Failure> v_;
};

// A call that gives nothing but success or failure.
struct Done {};
using Status = Result<Done>;

}  // namespace ha::macfs
