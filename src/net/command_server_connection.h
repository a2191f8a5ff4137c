#pragma once
// VLNCommandServerConnection: the agent's network server.
//
// The socket of the server, split by job: one instance listens (TCP or a Unix-domain
// socket), and its CommandListener (command_listener.h) accepts clients, admits them and
// keeps the registry of sessions. Each accepted client becomes a copy of the listener whose
// CommandSession (command_session.h) serves it on a command thread of its own for the whole
// session: wait for a request, read it, check its header, decode its payload, pass the
// encryption gate, execute it (the built-in commands, command_server_builtins.h; every other
// code through the delegate's executor) and write one reply. Its login is held once, in its
// LoginState (session_login.h); the settings both share are CommandServerSettings.
//
// Ownership: a listener must be owned by a std::shared_ptr (std::make_shared) before it
// starts. Each command thread owns its connection and refers to its listener only weakly, so
// a thread that outlives a stopped and destroyed listener touches nothing of it. The
// listener's registry owns the live command connections. The delegate is borrowed: it must
// outlive the server and every command thread, also one that stopServer abandoned.
//
// Locks, in the order they may be taken (never the other way round):
//   1. a connection's thread lock (VLBObject::lockThread): held by the datagram layer for one
//      read or one write (its own datagram delegate calls run under it), and by callers from
//      outside; the server never holds it while it calls this delegate protocol;
//   2. the listener's registry monitor (CommandListener): held only to change or copy the
//      registry; the listener's times monitor (admission limits) comes after it;
//   3. a session's reclaim monitor (SessionReclaim: reclaim record, request and reclaim
//      flags): held for a few field accesses, never across a call out, and never two
//      sessions' at once;
//   4. leaf locks, held for a few field accesses and never with another: a session's login
//      state (LoginState; also taken under the reclaim monitor of its own session, as a
//      reclaim compares the login it claims), its clock, its place before login, its linger,
//      and the connection's cipher monitor.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/general_cipher.h"
#include "base/mutex.h"
#include "base/value.h"
#include "net/command_listener.h"
#include "net/command_reply.h"
#include "net/command_server_settings.h"
#include "net/command_session.h"
#include "net/datagram_connection.h"
#include "net/pre_login_admission.h"
#include "net/session_login.h"

class VLNCommandServerConnection;

namespace ha {

// The requests of a session: their gates, and every command the server does not answer
// itself. Calls run on the session's command thread, never under a connection's lock.
class RequestExecutor {
 public:
  virtual ~RequestExecutor() = default;
  // Every command that is not built in: the reply the client gets (its code on the wire;
  // `why` logged, as the reply has no place for text).
  virtual CommandReply executeCommand(uint32_t code, const Value& arguments,
                                      VLNCommandServerConnection& connection) = 0;
  // A result of such a command could not be encoded for its reply, which goes out empty:
  // the code the reply carries, `failure` unless the executor's own rule says otherwise.
  virtual int32_t replyCouldNotBeEncoded(uint32_t /*code*/, int32_t failure,
                                         VLNCommandServerConnection& /*connection*/) {
    return failure;
  }
  // Every request, after the flags were evaluated; false refuses it (41, session ends).
  virtual bool validateDatagramHeaderReceivedByConnection(VLNCommandServerConnection* /*connection*/) { return true; }
  // A command that is not built in, before login, when login is required.
  virtual bool allowNonAuthenticatedCommand(uint32_t /*code*/) { return false; }
  // Entries of the capability record; the server completes what is missing.
  virtual Value introspectionRecordForConnection(VLNCommandServerConnection* /*connection*/) {
    return Value::dictionary();
  }
};

// The built-in login and logout of a session.
class LoginAuthority {
 public:
  virtual ~LoginAuthority() = default;
  // "LOGN": nothing means the authority cannot authenticate (the reply carries 74). The
  // server records an accepted login in the session's LoginState afterwards; an authority
  // that publishes the session's state while it accepts records it there itself first.
  virtual std::optional<bool> authenticateUser(const std::string& user, const std::string& password,
                                               VLNCommandServerConnection* connection) = 0;
  // "LOGO": false keeps the session logged in; otherwise the server records the logout.
  virtual bool deAuthenticateSessionOnConnection(VLNCommandServerConnection* /*connection*/) { return true; }
};

}  // namespace ha

// What the server asks of its owner: the session events here, the requests of the
// executor and the logins of the authority it names (their own parts, asked directly).
// Every method has a default that means "not implemented". Every call runs on the listener
// thread or on a session's command thread (the end of a session that waited for a reclaim:
// on the thread that keeps such sessions, lingering_sessions.h), and never under a
// connection's thread lock. An exception thrown by a delegate method while a request is
// served ends that session with error 53; elsewhere it is logged and ignored.
class VLNCommandServerConnectionDelegateProtocol : public virtual VLNDatagramConnectionDelegateProtocol {
 public:
  // Who executes the commands that are not built in; none: every one answers 74.
  virtual ha::RequestExecutor* requestExecutor() { return nullptr; }
  // Who checks logins; none: "LOGN" answers 74 and "LOGO" always succeeds.
  virtual ha::LoginAuthority* loginAuthority() { return nullptr; }

  virtual void listenerIsStartingOnConnection(VLNCommandServerConnection* /*listener*/) {}
  // Before the listening socket closes.
  virtual void listenerIsStopingOnConnection(VLNCommandServerConnection* /*listener*/) {}
  // After each accept, before the new command thread starts.
  virtual void listenerConnection(VLNCommandServerConnection* /*listener*/, VLNCommandServerConnection* /*accepted*/) {}
  // First thing on a command thread, after registration.
  virtual void commandSessionIsStartingOnConnection(VLNCommandServerConnection* /*connection*/) {}
  // Last thing of a session, after the request loop and the reclaim linger; the
  // connection's last error is what ended it (none: a stop).
  virtual void commandSessionIsStoppingOnConnection(VLNCommandServerConnection* /*connection*/) {}
  // "SREQ": hands the session of `oldConnection` to `newConnection`; nothing means the
  // delegate cannot reclaim sessions.
  virtual std::optional<bool> reclaimSessionOnConnection(VLNCommandServerConnection* /*oldConnection*/,
                                                         VLNCommandServerConnection* /*newConnection*/) {
    return std::nullopt;
  }
};

namespace ha {

// Command codes the server answers itself.
inline constexpr FourCC kCommandLogin("LOGN");
inline constexpr FourCC kCommandLogout("LOGO");
inline constexpr FourCC kCommandPing("PING");
inline constexpr FourCC kCommandSessionInquiry("SINQ");
inline constexpr FourCC kCommandSessionReclaim("SREQ");
inline constexpr FourCC kCommandTickle("TIKL");
// The agent's TLS upgrade: passes the encryption gate in plain.
inline constexpr FourCC kCommandStartTLS("sSSL");

// Result codes of the server's own.
inline constexpr int32_t kReclaimRefusedErr = -1300;
inline constexpr int32_t kCannotDispatchErr = 74;  // the delegate lacks the operation
inline constexpr int32_t kAuthenticationRequired = 80;

// A server whose threads do not stop in time ends the process with this status.
inline constexpr int kStopServerTimeoutExitStatus = 60;
// The shortest a stop waits for the server's threads (seconds).
inline constexpr double kMinimumStopDeadline = 2.0;

}  // namespace ha

class VLNCommandServerConnection : public VLNDatagramConnection,
                                   public ha::CommandServerSettings,
                                   public std::enable_shared_from_this<VLNCommandServerConnection> {
 public:
  VLNCommandServerConnection();
  // Runs stopServer first.
  ~VLNCommandServerConnection() override;
  // The same settings, delegate, limits, reply codes, cipher and security delegate; a new
  // identifier; no listener; a new session: clear thread flags, no login, dates or reclaim
  // record.
  std::shared_ptr<VLBObject> copy() const override;
  VLNCommandServerConnection* asCommandServerConnection() override { return this; }

  // --- Starting and stopping. Each start listens, starts the listener thread, waits 100 ms
  // and succeeds; fails with the socket's failure, or when the server is not owned by a
  // shared pointer.
  ha::SocketStatus startServerOnPort(uint16_t port);
  ha::SocketStatus startServerOnDomainSocketAtPath(const std::string& path);
  // Listener: no more accepts, every command thread told to stop and waited for, then the
  // listener thread. Accepted connection: its command thread. The wait ends at the stop
  // deadline (clientDeathTimeout, at least ha::kMinimumStopDeadline); past it the process
  // ends with status 60 when exitsOnStopServerTimeout, else the threads are logged and
  // abandoned.
  void stopServer();

  // --- Threads
  // Listener: live command connections; accepted connection: 1 while its session runs or
  // waits for a reclaim.
  int commandThreadCount() const;
  // Listener: a copy of the registry, in registration order.
  std::vector<std::shared_ptr<VLNCommandServerConnection>> commandThreadConnections() const;
  void tellAllCommandThreadsToStop();
  void tellCommandThreadToStop() { session_->tellToStop(); }
  bool isListenerThreadRunning() const { return listener_ && listener_->threadRunning(); }
  bool commandThreadShouldStop() const { return session_->shouldStop(); }
  // The session an accepted connection serves (a listener has one that never runs).
  ha::CommandSession& session() const { return *session_; }

  // --- Requests
  // The delegate's capability record completed with the server's default entries.
  ha::Value introspectionRecord();
  // Takes over the lingering or idle session with this identifier from the listener's
  // registry; every refusal but an unknown identifier is logged.
  bool reclaimSession(const std::string& sessionIdentifier);
  VLNCommandServerConnectionDelegateProtocol* serverDelegate() const { return serverDelegate_.load(); }
  ha::RequestExecutor* requestExecutor() const {
    auto* d = serverDelegate();
    return d ? d->requestExecutor() : nullptr;
  }

  // --- Login state, held once for the session (the agent's books read it here too; it
  // has its own lock, so a const connection hands it out for change as well).
  ha::LoginState& loginState() const { return login_; }
  bool authenticated() const { return login_.loggedIn(); }
  bool executingCommand() const { return session_->executingCommand(); }
  // The client closed its connection in order while no request of it was under way: it
  // left, rather than lost, the session.
  bool clientClosedBetweenRequests() const { return session_->clientClosedBetweenRequests(); }

  // --- Cipher. A seed makes a new payload cipher, nothing drops it. Connections accepted
  // afterwards share the listener's cipher (it is immutable and safe on several threads).
  void seedCipherWithString(std::optional<std::string_view> seed);
  std::shared_ptr<const ha::VLBGeneralCipher> cipher() const;

  // --- Settings (the rest are CommandServerSettings')
  void setClientDeathTimeout(float seconds) {
    clientDeathTimeout_.store(seconds);
    session_->linger().wake();
  }
  // Stays false on a connection bound to a Unix-domain socket.
  void setAllowsReclaimedSessions(bool value);
  // Listener of a server that requires login: the limits on connections that have not
  // logged in (pre_login_admission.h); nothing lifts them. Set before the server starts.
  void setPreLoginLimits(std::optional<ha::PreLoginLimits> limits);
  std::shared_ptr<ha::PreLoginAdmission> preLoginAdmission() const;
  // Listener: connections closed at once because descriptors ran short (descriptor_reserve.h).
  uint64_t refusedForDescriptors() const { return listener_ ? listener_->refusedForDescriptors() : 0; }

 protected:
  friend class ha::CommandListener;
  friend class ha::SessionThread;
  VLNCommandServerConnection(const VLNCommandServerConnection& source);
  // A request being read is given up once the command thread is told to stop.
  bool readShouldStop() const override { return session_->shouldStop(); }
  // The data writes (fork and file-I/O: 1146, 13218), whose handlers move a large data
  // object on from its pipe into the file.
  bool takesPipedData(uint32_t code) const override { return code == 1146 || code == 13218; }
  void delegateChanged() override;

 private:
  // Made for a listener (by the default constructor); none on an accepted connection.
  const std::unique_ptr<ha::CommandListener> listener_;
  const std::unique_ptr<ha::CommandSession> session_;
  std::atomic<VLNCommandServerConnectionDelegateProtocol*> serverDelegate_{nullptr};  // the delegate's protocol
  mutable ha::LoginState login_;
  mutable ha::Mutex cipherMonitor_ ACQUIRED_AFTER(ha::SessionReclaim::monitor_);
  std::shared_ptr<const ha::VLBGeneralCipher> cipher_ GUARDED_BY(cipherMonitor_);
};
