#pragma once
// What an operation gives back: its result and the last error it leaves, as one value.
// Operations never write the last error or the audit trail themselves; ops::perform
// (edge.h) does both where a caller outside the file side calls an operation. So an
// operation may call another one and look at its code without disturbing anything.
#include <cstdint>
#include <optional>

namespace ha::ops {

// The calling thread's last error after an operation: a code (0 for success), or the one
// that was there before, untouched.
class LastError {
 public:
  static constexpr LastError code(int32_t c) { return LastError(c); }
  static constexpr LastError untouched() { return LastError(std::nullopt); }
  const std::optional<int32_t>& value() const { return code_; }
  friend bool operator==(const LastError&, const LastError&) = default;

 private:
  constexpr explicit LastError(std::optional<int32_t> c) : code_(c) {}
  std::optional<int32_t> code_;
};

template <class T>
struct Outcome {
  T value;
  LastError leaves;
};

}  // namespace ha::ops
