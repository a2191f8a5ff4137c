#pragma once
// The commands the server answers itself ("LOGN", "LOGO", "PING", "SINQ", "SREQ", "TIKL"),
// the login gate in front of the executor's commands, and what a reply needs beyond its
// handler: the code of one that cannot be encoded, the reply to an exception, the log of
// a failure's reason. Used by the session's answer (command_session.cpp).
#include <cstdint>
#include <memory>
#include <optional>

#include "base/fourcc.h"
#include "base/value.h"
#include "net/command_handler.h"

class VLNCommandServerConnection;

namespace ha::builtins {

using Server = VLNCommandServerConnection;

struct Row {
  uint32_t code;  // a FourCC's value
  Handler<Server, Value> handler;
  // Arguments the server cannot read at all: the session ends without a reply.
  bool (*unreadable)(const Server& server, const Value& arguments) = nullptr;
  const char* unreadableWhy = nullptr;
  // Its replies are alike across sessions: the reclaim records share one copy.
  bool sharedReply = false;
};

// The built-in command with this code, or null.
const Row* find(uint32_t code);
// A reply's value as the reclaim record keeps it (shared, never copied: a folder's
// collection is tens of thousands of dictionaries); null for none.
std::shared_ptr<const Value> keptReply(const Row* row, Value value);
// A command that is not built in, refused before login when login is required (80, and
// the session ends); nothing when it may run.
std::optional<CommandReply> refusedBeforeLogin(Server& server, uint32_t code);
// The reply of the exception being handled, raised by a command (-108 when memory ran
// out); the exception is logged.
CommandReply exceptionReply(const Server& server);
// The code of a reply whose result could not be encoded (`failure`): the executor's for
// its commands.
int32_t unencodedReplyCode(Server& server, uint32_t code, int32_t failure);
// The reason of a failed command (`why`), which its reply has no place for, to the log.
void logReply(const Server& server, uint32_t code, const CommandReply& reply);

}  // namespace ha::builtins
