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

// The capability record as a value shared by every session that was given an equal one: each
// session keeps its last reply for a reclaim, and for an idle session that is this record
// (some 6 KB of dictionary nodes apiece).
std::shared_ptr<const Value> sharedCapabilityRecord(Value record) {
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

}  // namespace

const VLNCommandServerConnection::BuiltIn VLNCommandServerConnection::kBuiltIns[] = {
    {ha::kCommandLogin, &VLNCommandServerConnection::login},
    {ha::kCommandLogout, &VLNCommandServerConnection::logout},
    {ha::kCommandPing, &VLNCommandServerConnection::ping},
    {ha::kCommandSessionInquiry, &VLNCommandServerConnection::sessionInquiry},
    {ha::kCommandSessionReclaim, &VLNCommandServerConnection::sessionReclaim},
    {ha::kCommandTickle, &VLNCommandServerConnection::tickle},
};

VLNCommandServerConnection::CommandResult VLNCommandServerConnection::processCommand(uint32_t code,
                                                                                     const Value& arguments) {
  int32_t error = 0;
  CommandResult result;
  const auto* builtIn =
      std::find_if(std::begin(kBuiltIns), std::end(kBuiltIns), [&](const BuiltIn& b) { return b.code.value == code; });
  try {
    if (builtIn != std::end(kBuiltIns)) {
      result = (this->*builtIn->handler)(arguments, error);
    } else {
      result.value = delegateCommand(code, arguments, error);
    }
  } catch (...) {
    // A command that fails by an exception still answers, and the session goes on: the
    // client would otherwise wait for a reply that never comes.
    error = commandExceptionCode();
    result = CommandResult{};
  }
  if (!result.replies) return result;
  setSentErrorCode(error);
  if (allowsReclaimedSessions()) {
    if (!result.value.isNull()) result.kept = std::make_shared<const Value>(std::move(result.value));
    result.replaced = keepReclaimRecord(error, result.kept);
  }
  return result;
}

int32_t VLNCommandServerConnection::commandExceptionCode() const {
  const auto e = ha::server::describeCurrentException();
  ha::logError("Exception: %s - %s", e.name.c_str(), e.reason.c_str());
  ha::logError("Raised while serving a command for connection: %s", identifier().c_str());
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ha::kMemFullErr;
  } catch (const std::length_error&) {
    return ha::kMemFullErr;
  } catch (...) {
    return ha::kUnknownRequestErr;
  }
}

std::shared_ptr<const Value> VLNCommandServerConnection::keepReclaimRecord(int32_t error,
                                                                           std::shared_ptr<const Value> result) {
  ReclaimRecord record{receivedTransactionID(), receivedAuxData(), error, std::move(result)};
  ha::MutexLock g(sessionMonitor_);
  std::swap(reclaimRecord_, record);
  return std::move(record.lastCommandResultData);
}

// --- Built-in commands

VLNCommandServerConnection::CommandResult VLNCommandServerConnection::login(const Value& arguments, int32_t& error) {
  if (!requireAuthentication() || authenticated()) {
    error = ha::kAccessDeniedErr;
    return {};
  }
  if (!arguments.isDictionary()) {
    error = ha::kUnknownRequestErr;
    tellCommandThreadToStop();
    return {};
  }
  const std::string user = loginField(arguments, "uNam");
  const std::string password = loginField(arguments, "uPwd");
  auto* d = serverDelegate();
  const std::optional<bool> accepted = d ? d->authenticateUser(user, password, this) : std::nullopt;
  if (!accepted) {
    error = ha::kCannotDispatchErr;
    setLastErrorCode(ha::kCannotDispatchErr, "Delegate does not conform to required protocol");
    return {};
  }
  if (!*accepted) {
    error = ha::kAccessDeniedErr;
    tellCommandThreadToStop();  // one attempt per connection
    return {};
  }
  {
    ha::MutexLock g(sessionMonitor_);
    authenticated_ = true;
    userName_ = user;
    password_ = password;
  }
  releasePreLoginPlace();
  CommandResult result;
  result.kept = sharedCapabilityRecord(introspectionRecord());
  return result;
}

VLNCommandServerConnection::CommandResult VLNCommandServerConnection::logout(const Value&, int32_t& error) {
  if (authenticated()) {
    auto* d = serverDelegate();
    if (!d || d->deAuthenticateSessionOnConnection(this)) {
      ha::MutexLock g(sessionMonitor_);
      authenticated_ = false;
    }
  } else {
    error = ha::kAccessDeniedErr;
  }
  // A logout that the delegate refused leaves the session running.
  if (!authenticated()) tellCommandThreadToStop();
  return {};
}

VLNCommandServerConnection::CommandResult VLNCommandServerConnection::ping(const Value& arguments, int32_t&) {
  Value record = introspectionRecord();
  if (!arguments.isNull()) record.set("echo_args", arguments);
  tellCommandThreadToStop();
  return {std::move(record)};
}

Value VLNCommandServerConnection::sessionRecord() const {
  Value record = Value::dictionary();
  record.set("sessID", Value(identifier()));
  record.set("death", Value(double(clientDeathTimeout())));
  return record;
}

VLNCommandServerConnection::CommandResult VLNCommandServerConnection::sessionInquiry(const Value&, int32_t&) {
  return {sessionRecord()};
}

VLNCommandServerConnection::CommandResult VLNCommandServerConnection::sessionReclaim(const Value& arguments,
                                                                                     int32_t& error) {
  if (!allowsReclaimedSessions()) {
    error = ha::kReclaimRefusedErr;
    return {};
  }
  if (!arguments.isNull() && !arguments.isDictionary()) {
    // A request the server cannot read at all: the session ends without a reply.
    setLastErrorCode(ha::kDarwinECONNABORTED, "%@ - %@",
                     {"InvalidArgument", "session reclaim arguments are not a dictionary"});
    return {Value(), false};
  }
  const Value* id = arguments.find("sessID");
  if (!reclaimSession(id && id->isString() ? id->stringValue() : std::string())) {
    error = ha::kReclaimRefusedErr;
    return {};
  }
  const ReclaimRecord taken = reclaimRecord();
  Value record = sessionRecord();
  record.set("lXID", Value(taken.lastTransactionID));
  record.set("lCMD", Value(taken.lastCommand));
  record.set("lERR", Value(taken.lastCommandErrorCode));
  if (taken.lastCommandResultData) record.set("lRES", *taken.lastCommandResultData);
  return {std::move(record)};
}

VLNCommandServerConnection::CommandResult VLNCommandServerConnection::tickle(const Value&, int32_t&) {
  return {now2001()};
}

// --- Login gate and the delegate's commands

bool VLNCommandServerConnection::delegateAllowsNonAuthenticatedCommand(uint32_t code) {
  auto* d = serverDelegate();
  return d && d->allowNonAuthenticatedCommand(code);
}

Value VLNCommandServerConnection::delegateCommand(uint32_t code, const Value& arguments, int32_t& error) {
  if (requireAuthentication() && !authenticated() && !delegateAllowsNonAuthenticatedCommand(code)) {
    error = ha::kAuthenticationRequired;
    tellCommandThreadToStop();
    return {};
  }
  auto* d = serverDelegate();
  if (!d) {
    error = ha::kCannotDispatchErr;
    setLastErrorCode(ha::kCannotDispatchErr, "Delegate does not conform to required protocol");
    return {};
  }
  struct Executing {
    std::atomic<bool>& flag;
    explicit Executing(std::atomic<bool>& f) : flag(f) { flag = true; }
    ~Executing() { flag = false; }
  } executing(executingCommand_);
  std::optional<std::string> description;  // not sent: the reply carries only the code
  return d->executeCommand(code, arguments, this, error, description);
}

int32_t VLNCommandServerConnection::unencodedReplyCode(uint32_t code, int32_t failure) {
  const bool builtIn = std::any_of(std::begin(kBuiltIns), std::end(kBuiltIns),
                                   [&](const BuiltIn& b) { return b.code.value == code; });
  auto* d = builtIn ? nullptr : serverDelegate();
  return d ? d->replyCouldNotBeEncoded(code, failure, this) : failure;
}

// --- Capability record

Value VLNCommandServerConnection::introspectionRecord() {
  auto* d = serverDelegate();
  Value record = d ? d->introspectionRecordForConnection(this) : Value::dictionary();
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

  const bool loggedIn = authenticated();
  const auto user = userName();
  const auto secret = password();
  const char* refusal = nullptr;
  {
    ha::MutexLock g(old->sessionMonitor_);
    if (old->authenticated_ != loggedIn) {
      refusal = "Authentication state does not match";
    } else if (loggedIn && (old->userName_ != user || old->password_ != secret)) {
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
