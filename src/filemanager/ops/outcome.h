#pragma once
// What an operation gives back: its result and the code it leaves, as one value, carried
// on to the reply (the rule: ERRORS.md beside this file). Operations write no audit trail;
// ops::perform (edge.h) does where a caller outside the file side calls an operation. So an
// operation may call another one and look at its code without disturbing anything.
#include <cstdint>
#include <optional>

namespace ha::ops {

// The code an operation leaves (0 for success), or, for the few that must keep the caller's
// (ERRORS.md), none: the one before stays.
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
struct [[nodiscard]] Outcome {
  T value;
  LastError leaves;
};

}  // namespace ha::ops
