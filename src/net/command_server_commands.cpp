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
#include "net/command_server_connection.h"
#include "net/command_server_internal.h"
#include "platform/machine_specific.h"

using ha::Value;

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
  static std::mutex lastMonitor;
  static std::shared_ptr<const Value> last;
  std::lock_guard<std::mutex> g(lastMonitor);
  if (!last || *last != record) last = std::make_shared<const Value>(std::move(record));
  return last;
}

Value now2001() {
  const double unix = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return Value::date(unix - ha::kSecondsFrom1970To2001);
}

// A reclaim, while reclaims are allowed, must name its session in a dictionary.
bool reclaimUnreadable(const VLNCommandServerConnection& c, const Value& arguments) {
  return c.allowsReclaimedSessions() && !arguments.isNull() && !arguments.isDictionary();
}

}  // namespace

const VLNCommandServerConnection::BuiltIn VLNCommandServerConnection::kBuiltIns[] = {
    {ha::kCommandLogin, &VLNCommandServerConnection::login, nullptr, nullptr, true},
    {ha::kCommandLogout, &VLNCommandServerConnection::logout},
    {ha::kCommandPing, &VLNCommandServerConnection::ping},
    {ha::kCommandSessionInquiry, &VLNCommandServerConnection::sessionInquiry},
    {ha::kCommandSessionReclaim, &VLNCommandServerConnection::sessionReclaim, reclaimUnreadable,
     "session reclaim arguments are not a dictionary"},
    {ha::kCommandTickle, &VLNCommandServerConnection::tickle},
};

const VLNCommandServerConnection::BuiltIn* VLNCommandServerConnection::builtIn(uint32_t code) {
  const auto* row =
      std::find_if(std::begin(kBuiltIns), std::end(kBuiltIns), [&](const BuiltIn& b) { return b.code.value == code; });
  return row == std::end(kBuiltIns) ? nullptr : row;
}

std::shared_ptr<const Value> VLNCommandServerConnection::keptReply(const BuiltIn* row, Value value) {
  if (row && row->sharedReply) return sharedReply(std::move(value));
  return value.isNull() ? nullptr : std::make_shared<const Value>(std::move(value));
}

ha::CommandReply VLNCommandServerConnection::commandExceptionReply() const {
  const auto e = ha::server::describeCurrentException();
  ha::logError("Exception: %s - %s", e.name.c_str(), e.reason.c_str());
  ha::logError("Raised while serving a command for connection: %s", identifier().c_str());
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ha::CommandReply::failed(ha::kMemFullErr);
  } catch (const std::length_error&) {
    return ha::CommandReply::failed(ha::kMemFullErr);
  } catch (...) {
    return ha::CommandReply::failed(ha::kUnknownRequestErr);
  }
}

void VLNCommandServerConnection::logReply(uint32_t code, const ha::CommandReply& reply) const {
  if (!reply.why) return;
  const std::string name = ha::FourCC(code).str();
  const bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  ha::logError("Command %s of connection %s answered %d: %s",
               printable ? name.c_str() : std::to_string(int32_t(code)).c_str(), identifier().c_str(),
               int(reply.wireCode()), reply.why->c_str());
}

std::shared_ptr<const Value> VLNCommandServerConnection::keepReclaimRecord(int32_t error,
                                                                           std::shared_ptr<const Value> result) {
  ReclaimRecord record{receivedTransactionID(), receivedAuxData(), error, std::move(result)};
  ha::MutexLock g(sessionMonitor_);
  std::swap(reclaimRecord_, record);
  return std::move(record.lastCommandResultData);
}

// --- Built-in commands

ha::CommandReply VLNCommandServerConnection::login(const Value& arguments) {
  if (!requireAuthentication() || authenticated()) return ha::CommandReply::failed(ha::kAccessDeniedErr);
  if (!arguments.isDictionary()) {
    tellCommandThreadToStop();
    return ha::CommandReply::failed(ha::kUnknownRequestErr, "login arguments are not a dictionary");
  }
  const std::string user = loginField(arguments, "uNam");
  const std::string password = loginField(arguments, "uPwd");
  auto* d = serverDelegate();
  auto* authority = d ? d->loginAuthority() : nullptr;
  const std::optional<bool> accepted = authority ? authority->authenticateUser(user, password, this) : std::nullopt;
  if (!accepted) return ha::CommandReply::failed(ha::kCannotDispatchErr, "no login authority");
  if (!*accepted) {
    tellCommandThreadToStop();  // one attempt per connection
    return ha::CommandReply::failed(ha::kAccessDeniedErr);
  }
  login_.logIn(user, password);
  releasePreLoginPlace();
  return introspectionRecord();
}

ha::CommandReply VLNCommandServerConnection::logout(const Value&) {
  ha::CommandReply reply;
  if (authenticated()) {
    auto* d = serverDelegate();
    auto* authority = d ? d->loginAuthority() : nullptr;
    if (!authority || authority->deAuthenticateSessionOnConnection(this)) login_.logOut();
  } else {
    reply = ha::CommandReply::failed(ha::kAccessDeniedErr);
  }
  // A logout that the authority refused leaves the session running.
  if (!authenticated()) tellCommandThreadToStop();
  return reply;
}

ha::CommandReply VLNCommandServerConnection::ping(const Value& arguments) {
  Value record = introspectionRecord();
  if (!arguments.isNull()) record.set("echo_args", arguments);
  tellCommandThreadToStop();
  return record;
}

Value VLNCommandServerConnection::sessionRecord() const {
  Value record = Value::dictionary();
  record.set("sessID", Value(identifier()));
  record.set("death", Value(double(clientDeathTimeout())));
  return record;
}

ha::CommandReply VLNCommandServerConnection::sessionInquiry(const Value&) { return sessionRecord(); }

ha::CommandReply VLNCommandServerConnection::sessionReclaim(const Value& arguments) {
  if (!allowsReclaimedSessions()) return ha::CommandReply::failed(ha::kReclaimRefusedErr, "reclaim disabled");
  const Value* id = arguments.find("sessID");
  if (!reclaimSession(id && id->isString() ? id->stringValue() : std::string()))
    return ha::CommandReply::failed(ha::kReclaimRefusedErr);
  const ReclaimRecord taken = reclaimRecord();
  Value record = sessionRecord();
  record.set("lXID", Value(taken.lastTransactionID));
  record.set("lCMD", Value(taken.lastCommand));
  record.set("lERR", Value(taken.lastCommandErrorCode));
  if (taken.lastCommandResultData) record.set("lRES", *taken.lastCommandResultData);
  return record;
}

ha::CommandReply VLNCommandServerConnection::tickle(const Value&) { return now2001(); }

// --- Login gate

bool VLNCommandServerConnection::delegateAllowsNonAuthenticatedCommand(uint32_t code) {
  auto* executor = requestExecutor();
  return executor && executor->allowNonAuthenticatedCommand(code);
}

std::optional<ha::CommandReply> VLNCommandServerConnection::refusedBeforeLogin(uint32_t code) {
  if (!requireAuthentication() || authenticated() || delegateAllowsNonAuthenticatedCommand(code)) return std::nullopt;
  tellCommandThreadToStop();
  return ha::CommandReply::failed(ha::kAuthenticationRequired);
}

int32_t VLNCommandServerConnection::unencodedReplyCode(uint32_t code, int32_t failure) {
  auto* executor = builtIn(code) ? nullptr : requestExecutor();
  return executor ? executor->replyCouldNotBeEncoded(code, failure, *this) : failure;
}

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

bool VLNCommandServerConnection::beginRequest() {
  ha::MutexLock l(sessionMonitor_);
  while (reclaimPending_) l.wait(reclaimDecided_);
  if (reclaimed_) {
    commandThreadShouldStop_ = true;
    return false;
  }
  requestInProgress_ = true;
  return true;
}

void VLNCommandServerConnection::endRequest() {
  ha::MutexLock g(sessionMonitor_);
  requestInProgress_ = false;
}

// Runs on the new connection's command thread. The old session is claimed under its own
// session monitor before the delegate is asked (without any lock held), so that its thread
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
  auto listener = parentConnection();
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
  const char* refusal = nullptr;
  {
    // Under the old session's monitor, so that the claim is made on the login compared.
    ha::MutexLock g(old->sessionMonitor_);
    const auto theirs = old->login_.account();
    if ((theirs.state == ha::SessionLogin::LoggedIn) != loggedIn) {
      refusal = "Authentication state does not match";
    } else if (loggedIn && (theirs.user != mine.user || theirs.password != mine.password)) {
      refusal = "Authentication credentials do not match";
    } else if (old->requestInProgress_ || old->executingCommand_.load()) {
      refusal = "Command is being executed.";
    } else if (old->reclaimPending_ || old->reclaimed_) {
      refusal = "Session is being reclaimed by another connection.";
    } else {
      old->reclaimPending_ = true;
    }
  }
  if (refusal) {
    ha::logError("Reclaim Rejected: %s", refusal);
    return false;
  }

  std::optional<bool> moved;
  ReclaimRecord taken;
  auto decide = [&](bool succeeded) {
    {
      ha::MutexLock g(old->sessionMonitor_);
      old->reclaimPending_ = false;
      old->reclaimed_ = succeeded;
      if (succeeded) taken = old->reclaimRecord_;
    }
    old->reclaimDecided_.notify_all();
  };
  try {
    moved = d->reclaimSessionOnConnection(old.get(), this);
  } catch (...) {
    decide(false);
    throw;
  }
  decide(moved.value_or(false));
  if (!moved) {
    ha::logError("Reclaim Rejected: Delegate cannot reclaim sessions.");
    return false;
  }
  if (!*moved) {
    ha::logError("Reclaim Rejected: Delegate prevented reclaim");
    return false;
  }
  {
    ha::MutexLock g(sessionMonitor_);
    reclaimRecord_ = std::move(taken);
  }
  old->tellCommandThreadToStop();
  return true;
}
