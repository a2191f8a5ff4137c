// The command server's socket: its settings, start and orderly stop. The listener is in
// command_listener.cpp, a session's loop in command_session.cpp and its threads in
// session_thread.cpp, the built-in commands in command_server_commands.cpp.
#include "net/command_server_connection.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "base/console_log.h"
#include "base/errors.h"
#include "net/command_server_internal.h"

// A fresh instance gets both helpers: the listener it may start, and a session that does not run
// on a listener. The copy constructor leaves `listener_` null, and the rest of the class tells the
// two kinds apart by that pointer.
VLNCommandServerConnection::VLNCommandServerConnection()
    : listener_(std::make_unique<ha::CommandListener>(*this)), session_(std::make_unique<ha::CommandSession>(*this)) {
  setSentCreatorCode(ha::kServerCreatorCode);
  setSentTypeCode(ha::kReplyTypeCode);
}

// Makes an accepted connection from its listener. `enable_shared_from_this` is
// default-constructed, so the copy takes part in its own ownership, not the source's, and `login_`
// starts empty, so no login carries over.
VLNCommandServerConnection::VLNCommandServerConnection(const VLNCommandServerConnection& source)
    : VLNDatagramConnection(source),
      ha::CommandServerSettings(source),
      std::enable_shared_from_this<VLNCommandServerConnection>(),
      session_(std::make_unique<ha::CommandSession>(*this)) {
  // Worked out again here, because a virtual call made while the base is being constructed cannot
  // reach this class's `delegateChanged`.
  serverDelegate_ = dynamic_cast<VLNCommandServerConnectionDelegateProtocol*>(delegate());
  // Fetched under the source's cipher monitor, which is released before this object's own is
  // taken, so two cipher monitors are never held together.
  auto sourceCipher = source.cipher();
  ha::MutexLock g(cipherMonitor_);
  cipher_ = std::move(sourceCipher);
}

// By now the last shared owner is gone, so the listener thread's weak reference can no longer be
// locked. Stopping comes first, while the members are still alive; `finish` then ends the listener
// thread.
VLNCommandServerConnection::~VLNCommandServerConnection() {
  stopServer();
  if (listener_) listener_->finish();
}

std::shared_ptr<VLBObject> VLNCommandServerConnection::copy() const {
  return std::shared_ptr<VLNCommandServerConnection>(new VLNCommandServerConnection(*this));
}

// Keeps the cast pointer in step with the base's delegate. A delegate that lacks the server
// protocol gives null, which the callers treat as having no delegate.
void VLNCommandServerConnection::delegateChanged() {
  VLNDatagramConnection::delegateChanged();
  serverDelegate_ = dynamic_cast<VLNCommandServerConnectionDelegateProtocol*>(delegate());
}

// --- Settings and fields

void VLNCommandServerConnection::setAllowsReclaimedSessions(bool value) {
  allowsReclaimedSessions_.store(value && !boundToDomainSocket());
}

// No seed leaves `fresh` null and so clears the cipher. The new one is built before the lock is
// taken, and a caller that already fetched the old one keeps it alive through its shared pointer.
void VLNCommandServerConnection::seedCipherWithString(std::optional<std::string_view> seed) {
  std::shared_ptr<const ha::VLBGeneralCipher> fresh;
  if (seed) fresh = std::make_shared<const ha::VLBGeneralCipher>(*seed);
  ha::MutexLock g(cipherMonitor_);
  cipher_ = std::move(fresh);
}

std::shared_ptr<const ha::VLBGeneralCipher> VLNCommandServerConnection::cipher() const {
  ha::MutexLock g(cipherMonitor_);
  return cipher_;
}

void VLNCommandServerConnection::setPreLoginLimits(std::optional<ha::PreLoginLimits> limits) {
  if (listener_) listener_->setPreLoginLimits(std::move(limits));
}

std::shared_ptr<ha::PreLoginAdmission> VLNCommandServerConnection::preLoginAdmission() const {
  return listener_ ? listener_->preLoginAdmission() : nullptr;
}

// --- Registry

int VLNCommandServerConnection::commandThreadCount() const {
  // Tested on `started`, which outlasts the listening, so a stopped listener still counts sessions
  // that have not left the registry.
  if (listener_ && listener_->started()) return listener_->sessionCount();
  return session_->running() ? 1 : 0;
}

std::vector<std::shared_ptr<VLNCommandServerConnection>> VLNCommandServerConnection::commandThreadConnections() const {
  if (!listener_) return {};
  return listener_->sessions();
}

void VLNCommandServerConnection::tellAllCommandThreadsToStop() {
  if (listener_) listener_->tellAllSessionsToStop();
}

// --- Start

namespace {

// The listener thread of a server whose socket listens now.
ha::SocketStatus startListener(ha::CommandListener* listener, ha::SocketStatus listening) {
  if (!listening) return listening;
  if (!listener) return ha::SocketStatus::failed(ha::kDarwinEINVAL, "An accepted connection starts no server");
  return listener->start();
}

}  // namespace

// Ownership is checked before the socket is opened, so a refused start leaves no listening socket
// behind.
ha::SocketStatus VLNCommandServerConnection::startServerOnPort(uint16_t port) {
  if (auto owned = ha::server::sharedOwner(*this); !owned) return owned;
  return startListener(listener_.get(), startListeningOnPort(port));
}

ha::SocketStatus VLNCommandServerConnection::startServerOnDomainSocketAtPath(const std::string& path) {
  if (auto owned = ha::server::sharedOwner(*this); !owned) return owned;
  auto listening = startListeningOnDomainSocketAtPath(path);
  // Reclaim over a local socket is refused, whichever was set first.
  if (listening) allowsReclaimedSessions_.store(false);
  return startListener(listener_.get(), std::move(listening));
}

// --- Stop

void VLNCommandServerConnection::stopServer() {
  // Capped so that a client's huge idle limit still makes a representable deadline.
  constexpr double kLongestStopDeadline = 1e9;  // seconds, about 31 years
  // A limit of 0.5 s becomes 2 s, 60 s stays as it is, and 1e12 s becomes 1e9 s.
  const double limit = std::clamp<double>(clientDeathTimeout(), ha::kMinimumStopDeadline, kLongestStopDeadline);
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));

  if (listener_ && listener_->started()) {
    listener_->stop(deadline);
    return;
  }
  // Reached by an accepted connection, or by a listener that never started, which usually has
  // nothing to stop.
  if (role() == ha::kRoleServer || session_->running()) {
    tellCommandThreadToStop();
    // A session's own thread ends after the request it serves.
    if (session_->onOwnThread()) return;
    // The stop request goes out before this wait; on a time-out the call returns with the thread
    // still running, unless the process is set to exit.
    if (!ha::server::waitForStop(deadline, [this] { return !session_->running(); })) {
      ha::server::stopTimedOut(*this, "[2]", "all command threads to stop");
    }
  }
}

// --- Helpers

namespace ha::server {

// Returns only when the exit setting is off, so callers must cope with threads that are still
// running.
void stopTimedOut(const VLNCommandServerConnection& server, const char* tag, const char* what) {
  if (server.exitsOnStopServerTimeout()) {
    logError("%s Server: %s hung while waiting for %s; ending the process", tag, server.identifier().c_str(), what);
    // Each log line reaches the file with its own write, so nothing is left to flush: end
    // now, without running destructors that could wait on the hung threads.
    ::_exit(kStopServerTimeoutExitStatus);
  }
  logError("%s Server: %s hung while waiting for %s.", tag, server.identifier().c_str(), what);
}

// The listener thread holds its server through a weak pointer, which exists only under shared
// ownership. A server on the stack has an expired one and fails here with EINVAL.
SocketStatus sharedOwner(VLNCommandServerConnection& server) {
  if (!server.weak_from_this().expired()) return {};
  return SocketStatus::failed(kDarwinEINVAL, "A command server must be owned by a shared pointer");
}

// Call only from inside a catch handler: the bare `throw` rethrows the exception being handled,
// and with none it terminates the process.
CaughtException describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    int status = 0;
    // The demangled name is a malloc'd buffer, or null on failure, when the raw type name is used.
    // It is copied into the result before being freed.
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    CaughtException caught{status == 0 && name ? name : typeid(e).name(), e.what()};
    std::free(name);
    return caught;
  } catch (...) {
    return {"unknown exception", ""};
  }
}

// For session and listener events, where a throwing delegate must not end the calling thread: the
// exception is logged and dropped. `during` completes the log line, and no delegate means no call.
void callDelegate(VLNCommandServerConnection& server,
                  void (VLNCommandServerConnectionDelegateProtocol::*call)(VLNCommandServerConnection*),
                  const char* during) {
  try {
    if (auto* d = server.serverDelegate()) (d->*call)(&server);
  } catch (...) {
    const auto e = describeCurrentException();
    logError("Exception: %s - %s", e.name.c_str(), e.reason.c_str());
    logError("Raised while %s for connection: %s", during, server.identifier().c_str());
  }
}

}  // namespace ha::server
