#pragma once
// What a command answers, from its handler to the reply on the wire: every handler of every
// table (the server's built-ins, the agent's requests, the file commands) returns one.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/value.h"

namespace ha {

// What an operation says it left: a code, by value (ops::LastError).
template <class T>
concept LeftCode = requires(const T& left) {
  { left.value() } -> std::same_as<int32_t>;
};

struct CommandReply {
  Value value;  // the reply's payload; null: none
  // The reply's result code. None: the handler reached nothing that sets one; the wire
  // carries 0, and a file command keeps the last error its rule says (last_error_rule.h).
  std::optional<int32_t> code;
  // Why it failed, for the log: the reply has no place for text.
  std::optional<std::string> why;

  CommandReply() = default;
  // A reply that sets no code (a setting, a front-end answer).
  CommandReply(Value v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  CommandReply(Value v, std::optional<int32_t> c) : value(std::move(v)), code(c) {}
  // The code an operation of the file side leaves (ops::LastError).
  CommandReply(Value v, const LeftCode auto& leaves) : value(std::move(v)), code(leaves.value()) {}
  // No reply object, the code given.
  static CommandReply failed(int32_t c, std::optional<std::string> why = std::nullopt) {
    CommandReply reply{Value(), std::optional<int32_t>(c)};
    reply.why = std::move(why);
    return reply;
  }

  int32_t wireCode() const { return code.value_or(0); }
};

}  // namespace ha
