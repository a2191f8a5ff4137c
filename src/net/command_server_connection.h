#pragma once
// VLNCommandServerConnection: the agent's network server.
//
// One instance listens (TCP or a Unix-domain socket). Its listener thread polls for clients;
// each accepted client becomes a copy of the listener, served by a command thread of its own
// for the whole session: wait for a request, read it, check its header, decode its payload,
// pass the encryption gate, execute it (the built-in commands here, every other code through
// the delegate) and write one reply.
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
//   2. the listener's registry monitor: held only to change or copy the registry;
//   3. a connection's session monitor (login state, credentials, reclaim record, request and
//      reclaim flags) and its times monitor: leaf locks, held for a few field accesses, never
//      across a call out, and never two connections' at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/decode_budget.h"
#include "base/general_cipher.h"
#include "base/mutex.h"
#include "base/value.h"
#include "net/command_reply.h"
#include "net/datagram_connection.h"
#include "net/descriptor_reserve.h"
#include "net/pre_login_admission.h"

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
  // "LOGN": nothing means the authority cannot authenticate (the reply carries 74).
  virtual std::optional<bool> authenticateUser(const std::string& user, const std::string& password,
                                               VLNCommandServerConnection* connection) = 0;
  // "LOGO": false keeps the session logged in.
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

}  // namespace ha

class VLNCommandServerConnection : public VLNDatagramConnection,
                                   public std::enable_shared_from_this<VLNCommandServerConnection> {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  VLNCommandServerConnection();
  // Runs stopServer first.
  ~VLNCommandServerConnection() override;
  // The same settings, delegate, limits, reply codes, cipher and security delegate; a new
  // identifier; an empty registry, clear thread flags, no login, dates or reclaim record.
  std::shared_ptr<VLBObject> copy() const override;
  VLNCommandServerConnection* asCommandServerConnection() override { return this; }

  // --- Starting and stopping. Each start listens, starts the listener thread, waits 100 ms
  // and succeeds; fails with the socket's failure, or when the server is not owned by a
  // shared pointer.
  ha::SocketStatus startServerOnPort(uint16_t port);
  ha::SocketStatus startServerOnPortInRange(uint16_t first, uint16_t count);
  ha::SocketStatus startServerOnDomainSocketAtPath(const std::string& path);
  // Listener: no more accepts, every command thread told to stop and waited for, then the
  // listener thread. Accepted connection: its command thread. The wait ends at the stop
  // deadline (clientDeathTimeout, at least kMinimumStopDeadline); past it the process ends
  // with status 60 when exitsOnStopServerTimeout, else the threads are logged and abandoned.
  void stopServer();
  static constexpr double kMinimumStopDeadline = 2.0;

  // --- Threads
  // Listener: live command connections; accepted connection: 1 while its session runs or
  // waits for a reclaim.
  int commandThreadCount() const;
  void addCommandThreadConnection(const std::shared_ptr<VLNCommandServerConnection>& connection);
  void removeCommandThreadConnection(const VLNCommandServerConnection* connection);
  // A copy of the registry, in registration order.
  std::vector<std::shared_ptr<VLNCommandServerConnection>> commandThreadConnections() const;
  void tellAllCommandThreadsToStop();
  // Listener: abortIO on every registered connection not executing a command.
  void abortIdleReads();
  void tellListenerThreadToStop();
  void tellCommandThreadToStop();
  bool isListenerThreadRunning() const { return listenerThreadRunning_.load(); }
  bool isCommandThreadRunning() const { return commandThreadRunning_.load(); }
  bool commandThreadShouldStop() const { return commandThreadShouldStop_.load(); }
  // An accepted connection's listener while it is alive.
  std::shared_ptr<VLNCommandServerConnection> parentConnection() const;

  // --- Requests
  // Header evaluation of the last request read: the reply's serialization and compression
  // from its flags, then the executor's check.
  bool validateReceivedDatagramHeader();
  bool delegateAllowsNonAuthenticatedCommand(uint32_t code);
  // The delegate's capability record completed with the server's default entries.
  ha::Value introspectionRecord();
  // Takes over the lingering or idle session with this identifier from the listener's
  // registry; every refusal but an unknown identifier is logged.
  bool reclaimSession(const std::string& sessionIdentifier);

  // --- Login state
  bool authenticated() const;
  std::optional<std::string> userName() const;
  std::optional<std::string> password() const;
  bool executingCommand() const { return executingCommand_.load(); }
  // The client closed its connection in order while no request of it was under way: it
  // left, rather than lost, the session.
  bool clientClosedBetweenRequests() const { return closedBetweenRequests_.load(); }

  // --- Cipher. A seed makes a new payload cipher, nothing drops it. Connections accepted
  // afterwards share the listener's cipher (it is immutable and safe on several threads).
  void seedCipherWithString(std::optional<std::string_view> seed);
  bool cipherSeeded() const { return cipherSeeded_.load(); }
  std::shared_ptr<const ha::VLBGeneralCipher> cipher() const;

  // --- Settings
  float listenerFrequency() const { return listenerFrequency_.load(); }
  void setListenerFrequency(float hertz) { listenerFrequency_.store(hertz); }
  // Idle limit of a session, length of the reclaim linger and the stop deadline; 0 or less
  // disables the idle limit and the linger.
  float clientDeathTimeout() const { return clientDeathTimeout_.load(); }
  void setClientDeathTimeout(float seconds) {
    clientDeathTimeout_.store(seconds);
    wakeLinger();
  }
  ha::SerializationMode serializedDataMode() const { return serializedDataMode_.load(); }
  void setSerializedDataMode(ha::SerializationMode mode) { serializedDataMode_.store(mode); }
  ha::CompressionMode resultCompressionMode() const { return resultCompressionMode_.load(); }
  void setResultCompressionMode(ha::CompressionMode mode) { resultCompressionMode_.store(mode); }
  bool requireEncryption() const { return requireEncryption_.load(); }
  void setRequireEncryption(bool value) { requireEncryption_.store(value); }
  bool requireAuthentication() const { return requireAuthentication_.load(); }
  void setRequireAuthentication(bool value) { requireAuthentication_.store(value); }
  bool allowsUnencryptedLogin() const { return allowsUnencryptedLogin_.load(); }
  void setAllowsUnencryptedLogin(bool value) { allowsUnencryptedLogin_.store(value); }
  bool allowsReclaimedSessions() const { return allowsReclaimedSessions_.load(); }
  // Stays false on a connection bound to a Unix-domain socket.
  void setAllowsReclaimedSessions(bool value);
  bool exitsOnStopServerTimeout() const { return exitsOnStopServerTimeout_.load(); }
  // Listener of a server that requires login: the limits on connections that have not
  // logged in (pre_login_admission.h); nothing lifts them. Set before the server starts.
  void setPreLoginLimits(std::optional<ha::PreLoginLimits> limits);
  std::shared_ptr<ha::PreLoginAdmission> preLoginAdmission() const;
  // Listener: connections closed at once because descriptors ran short (descriptor_reserve.h).
  uint64_t refusedForDescriptors() const { return descriptorReserve_.refused(); }
  void setExitsOnStopServerTimeout(bool value) { exitsOnStopServerTimeout_.store(value); }

  std::optional<WallTime> lastCommandTime() const;
  void setLastCommandTime(std::optional<WallTime> time);
  std::optional<WallTime> lastAcceptedConnectionTime() const;
  void setLastAcceptedConnectionTime(std::optional<WallTime> time);

  // --- Reclaim record: the last request's transaction ID and code, its result code and
  // result, kept while allowsReclaimedSessions.
  struct ReclaimRecord {
    uint32_t lastTransactionID = 0;
    uint32_t lastCommand = 0;
    int32_t lastCommandErrorCode = 0;
    std::shared_ptr<const ha::Value> lastCommandResultData;
  };
  ReclaimRecord reclaimRecord() const;

 protected:
  VLNCommandServerConnection(const VLNCommandServerConnection& source);
  // A request being read is given up once the command thread is told to stop.
  bool readShouldStop() const override { return commandThreadShouldStop_.load(); }
  // The data writes (fork and file-I/O: 1146, 13218), whose handlers move a large data
  // object on from its pipe into the file.
  bool takesPipedData(uint32_t code) const override { return code == 1146 || code == 13218; }
  void delegateChanged() override;

 private:
  struct ListenerThreadState;  // shared with the listener thread, which may outlive this object
  // Sessions of a listener that have not yet ended, shared with their threads and the
  // keeper of closed sessions. A session ends after its last use of its connection and of
  // the delegate.
  struct SessionThreadCount {
    std::atomic<int> live{0};
  };
  using Clock = std::chrono::steady_clock;
  // A time on both clocks: the wall time for readers, the steady one for idle arithmetic.
  struct Stamp {
    WallTime wall;
    Clock::time_point steady;
  };
  using BuiltInHandler = ha::CommandReply (VLNCommandServerConnection::*)(const ha::Value& arguments);
  struct BuiltIn {
    ha::FourCC code;
    BuiltInHandler handler;
    // Arguments the server cannot read at all: the session ends without a reply.
    bool (*unreadable)(const VLNCommandServerConnection& connection, const ha::Value& arguments) = nullptr;
    const char* unreadableWhy = nullptr;
    // Its replies are alike across sessions: the reclaim records share one copy.
    bool sharedReply = false;
  };
  static const BuiltIn kBuiltIns[];
  static const BuiltIn* builtIn(uint32_t code);
  // A reply's value as the reclaim record keeps it (shared, never copied: a folder's
  // collection is tens of thousands of dictionaries); null for none.
  static std::shared_ptr<const ha::Value> keptReply(const BuiltIn* row, ha::Value value);

  VLNCommandServerConnectionDelegateProtocol* serverDelegate() const { return serverDelegate_.load(); }
  ha::RequestExecutor* requestExecutor() const {
    auto* d = serverDelegate();
    return d ? d->requestExecutor() : nullptr;
  }
  ha::SocketStatus startServer(ha::SocketStatus listening);
  // Waits until `done` or the deadline; false past the deadline.
  template <typename Done>
  bool waitForStop(Clock::time_point deadline, Done done) const;
  // Past the deadline: ends the process, or logs "[tag] Server: <id> hung while waiting
  // for <what>." so that the caller abandons the threads.
  void handleStopTimeout(const char* tag, const char* what);

  // Listener thread (command_server_threads.cpp).
  static void listenerThreadMain(std::weak_ptr<VLNCommandServerConnection> weak,
                                 std::shared_ptr<ListenerThreadState> state);
  bool listenerThreadExited() const;
  void listenerStarted();
  void listenerPass(int& exceptionsInARow);
  // False when the new connection is beyond its source's limit before login (it is then
  // closed); it may take the place of an older connection that has not logged in.
  bool admitBeforeLogin(VLNCommandServerConnection& accepted);
  void releasePreLoginPlace();
  // When a connection that has not logged in must have done so; none once logged in.
  std::optional<Clock::time_point> preLoginExpiry() const;
  // Not logged in, and its place before login went to a newer connection: it ends.
  bool lostPreLoginPlace() const;
  void endForNewerConnection();
  void listenerFinished();
  bool startCommandThread(const std::shared_ptr<VLNCommandServerConnection>& accepted);
  std::shared_ptr<SessionThreadCount> liveSessionThreadCount();
  Clock::duration listenerSleepPeriod() const;

  // Command thread.
  // What a session's thread holds of it: the session, its listener, and the count its
  // end lowers.
  struct SessionHold {
    std::shared_ptr<VLNCommandServerConnection> self;
    std::weak_ptr<VLNCommandServerConnection> parent;
    std::shared_ptr<SessionThreadCount> liveThreads;
  };
  static void commandThreadMain(std::shared_ptr<VLNCommandServerConnection> self,
                                std::weak_ptr<VLNCommandServerConnection> parent,
                                std::shared_ptr<SessionThreadCount> liveThreads);
  // The thread that serves a session once it is logged in, started by the thread that
  // served its login; takes `hold` over (it was made with new).
  static void loggedInThreadMain(SessionHold* hold);
  // Serves the session on the calling thread until it ends, from its login on when
  // `loggedIn`; a thread that serves a login hands the session to a new thread.
  static void serveOnThisThread(SessionHold hold, bool loggedIn);
  // Names the calling thread for the session and records it as the session's thread.
  void becomeCommandThread();
  // How one pass of the request loop ended: the session goes on, stops, or fails.
  struct Pass {
    enum class Then { GoOn, Stop, Fail } then = Then::GoOn;
    std::optional<ha::Error> error;  // Fail: what ended the session
    static Pass goOn() { return {}; }
    static Pass stop() { return {Then::Stop, std::nullopt}; }
    static Pass fail(int32_t code, std::optional<std::string> text = std::nullopt);
  };
  // A read or write of the socket, as the end of a pass: go on, or fail with its failure.
  static Pass socketFailure(const ha::SocketStatus& status);
  // A request read and decoded, ready to answer.
  struct Request {
    uint32_t code = 0;
    std::optional<ha::Value> arguments;  // nothing: none, or undecodable
    bool enciphered = false;
    std::shared_ptr<const ha::VLBGeneralCipher> cipher;
    std::optional<ha::DecodeBudget::Share> decodeShare;  // held until the request is done
  };
  // Why the requests of a thread ended.
  enum class ServedUntil {
    Stop,      // a stop request, or an error after which the session may not linger
    Error,     // an error after which the session may wait for a reclaim
    LoggedIn,  // (only when asked for) the session has just logged in
  };
  ServedUntil serveRequests(bool untilLoggedIn);
  // The session's end, once no reclaim can come any more.
  static void endSession(std::shared_ptr<VLNCommandServerConnection> self,
                         const std::weak_ptr<VLNCommandServerConnection>& parent,
                         std::shared_ptr<SessionThreadCount> liveThreads);
  // Nothing once a request is there to read; else how the pass ends.
  std::optional<Pass> waitForRequest(std::optional<Clock::time_point> loginDeadline);
  // The longest the next wait for a request may block: until the idle limit or the
  // deadline to log in passes, and never beyond a minute.
  double requestWaitSeconds(std::optional<Clock::time_point> loginDeadline) const;
  // Makes the thread look at its stop and eviction state again now: a wait for a request
  // in progress ends (its read is interrupted: the session is ending), a later one at once.
  void wakeRequestWait();
  // The next request, or how the pass ended without one to answer.
  std::variant<Request, Pass> readRequest();
  // Runs a request (a built-in, or through the login gate the executor's) and writes its
  // reply; the reclaim record keeps both.
  Pass answer(Request& request);
  // Whether the session has ended while a request of it is being served: a stop, or a peer
  // that hung up (the protocol is lock-step: a client waiting for its answer sends nothing).
  bool sessionHasEnded() const;
  // A share of the decode budget for the request just read, when its payload is decoded into
  // more than raw bytes; false when the request was answered without it (too large for memory
  // now) or the session ended.
  std::optional<Pass> takeDecodeShare(Request& request, const ha::ReceivedPayload& payload);
  // The reply of a request refused for the memory its decoding needs: 40, no payload.
  Pass answerTooLarge();
  bool passesEncryptionGate(uint32_t code, bool enciphered, bool hasArguments) const;
  // How long a session that waits for a reclaim may still be taken over; nothing once a
  // stop came or its idle limit passed.
  std::optional<Clock::duration> lingerRemaining() const;
  void lingerForReclaim();
  void callSessionDelegate(void (VLNCommandServerConnectionDelegateProtocol::*call)(VLNCommandServerConnection*),
                           const char* raisedWhile);
  // The session start and the idle check.
  double secondsSinceLastCommand() const;
  void noteCommandTime();

  // Requests and reclaim (command_server_commands.cpp).
  ha::CommandReply login(const ha::Value& arguments);
  ha::CommandReply logout(const ha::Value& arguments);
  ha::CommandReply ping(const ha::Value& arguments);
  ha::CommandReply sessionInquiry(const ha::Value& arguments);
  ha::CommandReply sessionReclaim(const ha::Value& arguments);
  ha::CommandReply tickle(const ha::Value& arguments);
  // A command that is not built in, refused before login when login is required (80, and
  // the session ends); nothing when it may run.
  std::optional<ha::CommandReply> refusedBeforeLogin(uint32_t code);
  // The reply of the exception being handled, raised by a command (-108 when memory ran
  // out); the exception is logged.
  ha::CommandReply commandExceptionReply() const;
  // The code of a reply whose result could not be encoded (`failure`): the executor's for
  // its commands.
  int32_t unencodedReplyCode(uint32_t code, int32_t failure);
  ha::Value sessionRecord() const;
  // The old command thread's gate before each request: false when its session was taken
  // over (waits while a reclaim of it is being decided).
  bool beginRequest();
  void endRequest();
  // Returns the result the record held until now.
  std::shared_ptr<const ha::Value> keepReclaimRecord(int32_t error, std::shared_ptr<const ha::Value> result);
  // The reason of a failed command (`why`), which its reply has no place for, to the log.
  void logReply(uint32_t code, const ha::CommandReply& reply) const;

  // Settings.
  std::atomic<float> listenerFrequency_{100.0f};
  std::atomic<float> clientDeathTimeout_{180.0f};
  std::atomic<ha::SerializationMode> serializedDataMode_{ha::SerializationMode::Archive};
  std::atomic<ha::CompressionMode> resultCompressionMode_{ha::CompressionMode::None};
  std::atomic<bool> requireEncryption_{false};
  std::atomic<bool> requireAuthentication_{false};
  std::atomic<bool> allowsUnencryptedLogin_{false};
  std::atomic<bool> allowsReclaimedSessions_{false};
  std::atomic<bool> exitsOnStopServerTimeout_{true};
  std::atomic<bool> cipherSeeded_{false};

  // Thread state and requests.
  std::atomic<bool> listenerThreadRunning_{false};
  std::atomic<bool> listenerThreadShouldAcceptConnections_{false};
  std::atomic<bool> listenerThreadShouldStop_{false};
  std::atomic<bool> commandThreadRunning_{false};
  std::atomic<VLNCommandServerConnectionDelegateProtocol*> serverDelegate_{nullptr};  // the delegate's protocol
  std::atomic<bool> commandThreadShouldStop_{false};
  std::atomic<bool> executingCommand_{false};
  // The wait for a request blocks in a read with no periodic time-out: whoever wants the
  // thread to look at its state again raises wakeRequested_ and, while the thread waits,
  // interrupts its read (see wakeRequestWait).
  std::atomic<bool> waitingForRequest_{false};
  std::atomic<bool> wakeRequested_{false};
  std::atomic<bool> closedBetweenRequests_{false};
  std::atomic<bool> startedAsListener_{false};  // a listener keeps its registry after it closes
  std::atomic<bool> listenerFinished_{false};
  std::shared_ptr<ListenerThreadState> listenerState_;
  std::thread listenerThread_;
  std::atomic<std::thread::id> listenerThreadID_{};
  std::atomic<std::thread::id> commandThreadID_{};

  // Registry (listener only).
  mutable ha::Mutex registryMonitor_;
  std::vector<std::shared_ptr<VLNCommandServerConnection>> commandThreadConnections_ GUARDED_BY(registryMonitor_);
  // Stopping: newcomers are told to stop at once.
  bool registryClosed_ GUARDED_BY(registryMonitor_) = false;
  std::shared_ptr<SessionThreadCount> liveSessionThreads_ GUARDED_BY(registryMonitor_);

  // Fields read from other threads.
  mutable ha::Mutex timesMonitor_ ACQUIRED_AFTER(registryMonitor_);
  // On the steady clock alone: it is noted after every reply, and its wall time is worked
  // out only when asked for (a clock read less per request).
  std::optional<Clock::time_point> lastCommandTime_ GUARDED_BY(timesMonitor_);
  std::optional<Stamp> lastAcceptedConnectionTime_ GUARDED_BY(timesMonitor_);
  std::weak_ptr<VLNCommandServerConnection> parentConnection_ GUARDED_BY(timesMonitor_);
  std::shared_ptr<const ha::VLBGeneralCipher> cipher_ GUARDED_BY(timesMonitor_);
  // Listener only.
  std::shared_ptr<ha::PreLoginAdmission> preLoginAdmission_ GUARDED_BY(timesMonitor_);
  ha::DescriptorReserve descriptorReserve_;                   // listener only

  // Session state (session monitor).
  mutable ha::Mutex sessionMonitor_ ACQUIRED_AFTER(registryMonitor_);
  std::condition_variable reclaimDecided_;  // with sessionMonitor_
  // A session lingering for a reclaim sleeps on this until its idle limit passes; a stop
  // or a new limit wakes it. lingerMutex_ guards no field: taking it orders a wake after
  // the sleeper's look at its state.
  ha::Mutex lingerMutex_;
  std::condition_variable lingerWake_;
  void wakeLinger();
  bool authenticated_ GUARDED_BY(sessionMonitor_) = false;
  std::optional<std::string> userName_ GUARDED_BY(sessionMonitor_);
  std::optional<std::string> password_ GUARDED_BY(sessionMonitor_);
  bool requestInProgress_ GUARDED_BY(sessionMonitor_) = false;
  // A new connection is asking the delegate to take this session.
  bool reclaimPending_ GUARDED_BY(sessionMonitor_) = false;
  // The session moved to another connection.
  bool reclaimed_ GUARDED_BY(sessionMonitor_) = false;
  ReclaimRecord reclaimRecord_ GUARDED_BY(sessionMonitor_);
  // The place this connection holds among those not logged in; freed at login or end.
  std::unique_ptr<ha::PreLoginAdmission::Ticket> preLoginTicket_ GUARDED_BY(sessionMonitor_);
  // Whether preLoginTicket_ is set, written with it: a logged-in session's every request
  // asks, and then takes no lock.
  std::atomic<bool> holdsPreLoginTicket_{false};
};
