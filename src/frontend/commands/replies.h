#pragma once
// Replies of command handlers made from an operation's outcome: its result in the reply's
// form and the code it leaves.
#include <utility>

#include "base/value.h"
#include "filemanager/ops/outcome.h"
#include "frontend/command_table.h"

namespace ha::cmd {

template <class T, class Form>
CommandReply replyOf(ops::Outcome<T>&& outcome, Form&& form) {
  return {std::forward<Form>(form)(std::move(outcome.value)), outcome.leaves};
}
inline CommandReply boolReply(const ops::Outcome<bool>& outcome) {
  return {Value::boolean(outcome.value), outcome.leaves};
}
// A number result as a signed 32-bit value (a 16-bit code sign-extended).
template <class T>
CommandReply int32Reply(const ops::Outcome<T>& outcome) {
  return {Value(int32_t(outcome.value)), outcome.leaves};
}
// A result that is a value already (a path, a dictionary, a number).
template <class T>
CommandReply valueReply(ops::Outcome<T>&& outcome) {
  return {Value(std::move(outcome.value)), outcome.leaves};
}

}  // namespace ha::cmd
