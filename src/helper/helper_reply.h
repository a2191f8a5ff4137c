#pragma once
// The helper tool's reply as its callers read it: judged once, here, into what happened.
// Nothing else looks at "returnString", its error marker or the reply's error number.
#include <optional>
#include <string>

#include "base/value.h"

namespace ha {

struct HelperReply {
  enum class Outcome {
    NoTool,         // no tool could run here (the client has beeped)
    NotAuthorized,  // the right was refused, dismissed, or polkit could not be asked
    ToolError,      // "returnString" begins with the error marker; `reason` is what follows
    NoAnswer,       // authorized, but no "returnString": the tool refused the request or died
    Done,           // "Task was successful" (or any other text without the marker)
  };
  Outcome outcome = Outcome::NoTool;
  std::string reason;  // ToolError: the tool's reason, trimmed; empty when it gave none
  Value dictionary = Value::dictionary();  // the reply as received (task 5's value, task 7's "values")

  bool done() const { return outcome == Outcome::Done; }
  // An entry of a successful reply; nothing otherwise.
  const Value* answer(const std::string& key) const { return done() ? dictionary.find(key) : nullptr; }
};

// `reply`: what the secure-tool client answered (nothing when no tool could run).
HelperReply parseHelperReply(const std::optional<Value>& reply);

}  // namespace ha
