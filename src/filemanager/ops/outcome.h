#pragma once
// What an operation gives back: its result and the code it leaves, as one value, carried
// on to the reply (the rule: ERRORS.md beside this file). Operations write no audit trail;
// ops::perform (edge.h) does where a caller outside the file side calls an operation. So an
// operation may call another one and look at its code without disturbing anything.
#include <cstdint>

namespace ha::ops {

// The code an operation leaves: 0 for success. Every operation gives one; whether a command
// hands it on as the session's last error is the dispatcher's rule (ERRORS.md).
class LastError {
 public:
  static constexpr LastError code(int32_t c) { return LastError(c); }
  constexpr int32_t value() const { return code_; }
  friend bool operator==(const LastError&, const LastError&) = default;

 private:
  constexpr explicit LastError(int32_t c) : code_(c) {}
  int32_t code_;
};

template <class T>
struct [[nodiscard]] Outcome {
  T value;
  LastError leaves;
};

}  // namespace ha::ops
