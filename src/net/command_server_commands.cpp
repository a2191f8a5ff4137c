// The commands the server answers itself, the login gate in front of the delegate's
// commands, the capability record and the reclaim of a session by a new connection.
#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "base/console_log.h"
#include "base/errors.h"
#include "net/command_server_builtins.h"
#include "net/command_server_connection.h"
#include "net/command_server_internal.h"
#include "platform/machine_specific.h"

using ha::Value;

namespace ha::builtins {
namespace {

// A login field; a missing or non-text entry counts as "?".
std::string loginField(const Value& arguments, std::string_view key) {
  const Value* v = arguments.find(key);
  return v && v->isString() ? v->stringValue() : std::string("?");
}

// A reply as a value shared by every session that was given an equal one: each session
// keeps its last reply for a reclaim, and for an idle session that is its login's
// capability record (some 6 KB of dictionary nodes apiece).
std::shared_ptr<const Value> sharedReply(Value record) {
  static std::mutex lastMonitor;  // static: the one reply every session may share
  static std::shared_ptr<const Value> last;
  std::lock_guard<std::mutex> g(lastMonitor);
  if (!last || *last != record) last = std::make_shared<const Value>(std::move(record));
  return last;
}

Value now2001() {
  const double unix = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return Value::date(unix - kSecondsFrom1970To2001);
}

// A reclaim, while reclaims are allowed, must name its session in a dictionary.
bool reclaimUnreadable(const Server& c, const Value& arguments) {
  return c.allowsReclaimedSessions() && !arguments.isNull() && !arguments.isDictionary();
}

LoginAuthority* loginAuthority(const Server& server) {
  auto* d = server.serverDelegate();
  return d ? d->loginAuthority() : nullptr;
}

Value sessionRecord(const Server& server) {
  Value record = Value::dictionary();
  record.set("sessID", Value(server.identifier()));
  record.set("death", Value(double(server.clientDeathTimeout())));
  return record;
}

// --- Built-in commands

CommandReply login(Server& server, const Value& arguments) {
  if (!server.requireAuthentication() || server.authenticated()) return CommandReply::failed(kAccessDeniedErr);
  if (!arguments.isDictionary()) {
    server.tellCommandThreadToStop();
    return CommandReply::failed(kUnknownRequestErr, "login arguments are not a dictionary");
  }
  const std::string user = loginField(arguments, "uNam");
  const std::string password = loginField(arguments, "uPwd");
  auto* authority = loginAuthority(server);
  const std::optional<bool> accepted = authority ? authority->authenticateUser(user, password, &server) : std::nullopt;
  if (!accepted) return CommandReply::failed(kCannotDispatchErr, "no login authority");
  if (!*accepted) {
    server.tellCommandThreadToStop();  // one attempt per connection
    return CommandReply::failed(kAccessDeniedErr);
  }
  server.loginState().logIn(user, password);
  server.session().preLoginPlace().release();
  return server.introspectionRecord();
}

CommandReply logout(Server& server, const Value&) {
  CommandReply reply;
  if (server.authenticated()) {
    auto* authority = loginAuthority(server);
    if (!authority || authority->deAuthenticateSessionOnConnection(&server)) server.loginState().logOut();
  } else {
    reply = CommandReply::failed(kAccessDeniedErr);
  }
  // A logout that the authority refused leaves the session running.
  if (!server.authenticated()) server.tellCommandThreadToStop();
  return reply;
}

CommandReply ping(Server& server, const Value& arguments) {
  Value record = server.introspectionRecord();
  if (!arguments.isNull()) record.set("echo_args", arguments);
  server.tellCommandThreadToStop();
  return record;
}

CommandReply sessionInquiry(Server& server, const Value&) { return sessionRecord(server); }

CommandReply sessionReclaim(Server& server, const Value& arguments) {
  if (!server.allowsReclaimedSessions()) return CommandReply::failed(kReclaimRefusedErr, "reclaim disabled");
  const Value* id = arguments.find("sessID");
  if (!server.reclaimSession(id && id->isString() ? id->stringValue() : std::string()))
    return CommandReply::failed(kReclaimRefusedErr);
  const ReclaimRecord taken = server.session().reclaim().record();
  Value record = sessionRecord(server);
  record.set("lXID", Value(taken.lastTransactionID));
  record.set("lCMD", Value(taken.lastCommand));
  record.set("lERR", Value(taken.lastCommandErrorCode));
  if (taken.lastCommandResultData) record.set("lRES", *taken.lastCommandResultData);
  return record;
}

CommandReply tickle(Server&, const Value&) { return now2001(); }

// Sorted by code.
constexpr Row kBuiltIns[] = {
    {kCommandLogin.value, login, nullptr, nullptr, true},
    {kCommandLogout.value, logout},
    {kCommandPing.value, ping},
    {kCommandSessionInquiry.value, sessionInquiry},
    {kCommandSessionReclaim.value, sessionReclaim, reclaimUnreadable, "session reclaim arguments are not a dictionary"},
    {kCommandTickle.value, tickle},
};
static_assert(sortedByCode<Row>(kBuiltIns));

}  // namespace

const Row* find(uint32_t code) { return findRow<Row>(kBuiltIns, code); }

std::shared_ptr<const Value> keptReply(const Row* row, Value value) {
  if (row && row->sharedReply) return sharedReply(std::move(value));
  return value.isNull() ? nullptr : std::make_shared<const Value>(std::move(value));
}

CommandReply exceptionReply(const Server& server) {
  const auto e = server::describeCurrentException();
  logError("Exception: %s - %s", e.name.c_str(), e.reason.c_str());
  logError("Raised while serving a command for connection: %s", server.identifier().c_str());
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return CommandReply::failed(kMemFullErr);
  } catch (const std::length_error&) {
    return CommandReply::failed(kMemFullErr);
  } catch (...) {
    return CommandReply::failed(kUnknownRequestErr);
  }
}

void logReply(const Server& server, uint32_t code, const CommandReply& reply) {
  if (!reply.why) return;
  const std::string name = FourCC(code).str();
  const bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  logError("Command %s of connection %s answered %d: %s",
           printable ? name.c_str() : std::to_string(int32_t(code)).c_str(), server.identifier().c_str(),
           int(reply.wireCode()), reply.why->c_str());
}

// --- Login gate

std::optional<CommandReply> refusedBeforeLogin(Server& server, uint32_t code) {
  if (!server.requireAuthentication() || server.authenticated()) return std::nullopt;
  auto* executor = server.requestExecutor();
  if (executor && executor->allowNonAuthenticatedCommand(code)) return std::nullopt;
  server.tellCommandThreadToStop();
  return CommandReply::failed(kAuthenticationRequired);
}

int32_t unencodedReplyCode(Server& server, uint32_t code, int32_t failure) {
  auto* executor = find(code) ? nullptr : server.requestExecutor();
  return executor ? executor->replyCouldNotBeEncoded(code, failure, server) : failure;
}

}  // namespace ha::builtins

// --- Capability record

Value VLNCommandServerConnection::introspectionRecord() {
  auto* executor = requestExecutor();
  Value record = executor ? executor->introspectionRecordForConnection(this) : Value::dictionary();
  if (!record.isDictionary()) record = Value::dictionary();
  auto fill = [&](std::string_view key, auto make) {
    if (!record.find(key)) record.set(key, make());
  };
  fill("verStr", [] { return Value("1.0"); });
  fill("cmdInt", [] { return Value(int32_t(1)); });
  fill("cmdBufSz", [this] {
    const uint32_t size = std::min(maxDatagramReadDataSize(), maxDatagramWriteDataSize());
    return Value(int32_t(std::min<uint32_t>(size, INT32_MAX)));
  });
  fill("encReq", [this] { return Value::boolean(requireEncryption()); });
  fill("macAddr", [] {
    Value addresses = Value::array();
    for (auto& a : VLBMachineSpecific::allMACAddresses()) addresses.push(Value(a));
    return addresses;
  });
  fill("supZL", [] { return Value::boolean(true); });
  fill("supLZ4", [] { return Value::boolean(true); });
  fill("supRecon", [this] { return Value::boolean(allowsReclaimedSessions()); });
  return record;
}

// --- Reclaim

// Runs on the new connection's command thread. The old session is claimed under its own
// reclaim monitor before the delegate is asked (without any lock held), so that its thread
// cannot start a request while the delegate moves the session, and no second connection can
// take the same session.
bool VLNCommandServerConnection::reclaimSession(const std::string& sessionIdentifier) {
  auto* d = serverDelegate();
  if (!d) {
    ha::logError("Reclaim Rejected: No security delegate.");
    return false;
  }
  if (!allowsReclaimedSessions()) {
    ha::logError("Reclaim Rejected: Reclaim disabled.");
    return false;
  }
  auto listener = session().parent();
  if (!listener) return false;
  std::shared_ptr<VLNCommandServerConnection> old;
  for (const auto& c : listener->commandThreadConnections()) {
    if (c.get() != this && c->identifier() == sessionIdentifier && c->allowsReclaimedSessions()) {
      old = c;
      break;
    }
  }
  if (!old) return false;

  const auto mine = login_.account();
  const bool loggedIn = mine.state == ha::SessionLogin::LoggedIn;
  // Asked under the old session's reclaim monitor, so that the claim is made on the login
  // compared.
  const char* refusal = old->session().reclaim().claim([&]() -> const char* {
    const auto theirs = old->login_.account();
    if ((theirs.state == ha::SessionLogin::LoggedIn) != loggedIn) return "Authentication state does not match";
    if (loggedIn && (theirs.user != mine.user || theirs.password != mine.password))
      return "Authentication credentials do not match";
    if (old->executingCommand()) return "Command is being executed.";
    return nullptr;
  });
  if (refusal) {
    ha::logError("Reclaim Rejected: %s", refusal);
    return false;
  }

  std::optional<bool> moved;
  try {
    moved = d->reclaimSessionOnConnection(old.get(), this);
  } catch (...) {
    old->session().reclaim().decide(false);
    throw;
  }
  std::optional<ha::ReclaimRecord> taken = old->session().reclaim().decide(moved.value_or(false));
  if (!moved) {
    ha::logError("Reclaim Rejected: Delegate cannot reclaim sessions.");
    return false;
  }
  if (!*moved) {
    ha::logError("Reclaim Rejected: Delegate prevented reclaim");
    return false;
  }
  session().reclaim().adopt(std::move(*taken));
  old->tellCommandThreadToStop();
  return true;
}
