// The listener thread and the command threads of the command server.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "base/console_log.h"
#include "base/decode_budget.h"
#include "base/errors.h"
#include "base/kept_memory.h"
#include "base/served_session.h"
#include "base/thread_stack.h"
#include "net/command_server_connection.h"
#include "net/command_server_internal.h"
#include "net/lingering_sessions.h"
#include "net/object_lock.h"
#include "net/payload_formats.h"
#include "net/peer_source.h"

using ha::server::describeCurrentException;

// What the listener thread needs when its server may already be gone: a wait for the next
// connection that a stop request cuts short, and a mark that the thread has left.
struct VLNCommandServerConnection::ListenerThreadState {
  std::mutex monitor;
  std::condition_variable wake;
  bool stopRequested = false;
  std::atomic<bool> exited{false};
  // Readable once a stop is requested: the wait polls it beside the listening socket.
  const int stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  ~ListenerThreadState() {
    if (stopEvent >= 0) ::close(stopEvent);
  }
  // Until `listening` has a connection waiting or a stop is requested: an idle listener
  // does not wake. `period` bounds the wait (a listening socket closed under the wait
  // leaves it otherwise unwoken); without the event, the wait is a sleep of that period.
  void waitForConnection(int listening, Clock::duration period) {
    if (stopEvent < 0 || listening < 0) {
      std::unique_lock<std::mutex> l(monitor);
      wake.wait_for(l, period, [this] { return stopRequested; });
      return;
    }
    pollfd waits[2] = {{stopEvent, POLLIN, 0}, {listening, POLLIN, 0}};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(period).count();
    while (::poll(waits, 2, int(std::clamp<long long>(ms, 1, INT32_MAX))) < 0 && errno == EINTR) {}
  }
  void requestStop() {
    {
      std::lock_guard<std::mutex> g(monitor);
      stopRequested = true;
    }
    wake.notify_all();
    const uint64_t one = 1;
    if (stopEvent >= 0 && ::write(stopEvent, &one, sizeof one) < 0) {}  // already readable
  }
};

namespace {

// The longest an idle listener waits before it looks at its socket again by itself.
constexpr auto kLongestListenerWait = std::chrono::seconds(10);
constexpr int kListenerExceptionLimit = 32;
constexpr auto kStartupSettle = std::chrono::milliseconds(100);
// Connections taken from the backlog in one pass: a flood that fills the backlog is closed
// quickly, so a client arriving behind it is not kept waiting one listener period apiece.
constexpr int kAcceptsPerPass = 64;
// How long a request whose decoding does not fit the memory budget now waits for others to
// finish before it is answered "too large".
constexpr auto kDecodeBudgetWait = std::chrono::seconds(10);

}  // namespace

// --- Start

ha::SocketStatus VLNCommandServerConnection::startServer(ha::SocketStatus listening) {
  if (!listening) return listening;
  if (listenerThread_.joinable()) listenerThread_.join();  // the thread of an earlier run has ended
  {
    ha::MutexLock g(registryMonitor_);
    registryClosed_ = false;
    if (!liveSessionThreads_) liveSessionThreads_ = std::make_shared<SessionThreadCount>();
  }
  listenerState_ = std::make_shared<ListenerThreadState>();
  listenerThreadShouldStop_ = false;
  listenerThreadShouldAcceptConnections_ = true;
  listenerFinished_ = false;
  startedAsListener_ = true;
  listenerThreadRunning_ = true;
  try {
    listenerThread_ = std::thread(listenerThreadMain, weak_from_this(), listenerState_);
  } catch (const std::system_error& e) {
    ha::logError("Could not start the listener thread for connection: %s (%s)", identifier().c_str(), e.what());
    listenerThreadRunning_ = false;
    closeConnection();
    return ha::SocketStatus::failed(ha::kDarwinEAGAIN, "Could not start the listener thread");
  }
  std::this_thread::sleep_for(kStartupSettle);
  return {};
}

// --- Listener thread

void VLNCommandServerConnection::tellListenerThreadToStop() {
  listenerThreadShouldStop_ = true;
  if (listenerState_) listenerState_->requestStop();
}

bool VLNCommandServerConnection::listenerThreadExited() const {
  return !listenerThreadRunning_.load() || (listenerState_ && listenerState_->exited.load());
}

// The listener's frequency paces its passes where it cannot wait for connections (see
// ListenerThreadState); otherwise it waits up to kLongestListenerWait.
VLNCommandServerConnection::Clock::duration VLNCommandServerConnection::listenerSleepPeriod() const {
  float frequency = listenerFrequency();
  if (!(frequency > 0) || !std::isfinite(frequency)) frequency = 100.0f;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / frequency));
  return listenerState_ && listenerState_->stopEvent >= 0 ? kLongestListenerWait : period;
}

// The thread holds its server only for one pass at a time, so the owner's release destroys
// the server (which stops it) even while the thread runs.
void VLNCommandServerConnection::listenerThreadMain(std::weak_ptr<VLNCommandServerConnection> weak,
                                                    std::shared_ptr<ListenerThreadState> state) {
  ha::setCurrentThreadName("listener");
  int exceptionsInARow = 0;
  if (auto self = weak.lock()) {
    self->listenerThreadID_ = std::this_thread::get_id();
    self->listenerStarted();
  }
  for (;;) {
    Clock::duration period;
    int listening;
    {
      auto self = weak.lock();
      if (!self || self->listenerThreadShouldStop_.load()) break;
      period = self->listenerSleepPeriod();
      // Not accepting (a stop under way): a pending connection must not keep waking it.
      listening = self->listenerThreadShouldAcceptConnections_.load() ? self->socket() : -1;
    }
    state->waitForConnection(listening, period);
    auto self = weak.lock();
    if (!self || self->listenerThreadShouldStop_.load()) break;
    self->listenerPass(exceptionsInARow);
  }
  if (auto self = weak.lock()) self->listenerFinished();
  state->exited = true;
}

void VLNCommandServerConnection::listenerStarted() {
  try {
    if (auto* d = serverDelegate()) d->listenerIsStartingOnConnection(this);
  } catch (...) {
    const auto e = describeCurrentException();
    ha::logError("Exception: %s - %s", e.name.c_str(), e.reason.c_str());
    ha::logError("Raised while starting listener for connection: %s", identifier().c_str());
  }
}

void VLNCommandServerConnection::listenerFinished() {
  if (listenerFinished_.exchange(true)) return;
  try {
    if (auto* d = serverDelegate()) d->listenerIsStopingOnConnection(this);
  } catch (...) {
    const auto e = describeCurrentException();
    ha::logError("Exception: %s - %s", e.name.c_str(), e.reason.c_str());
    ha::logError("Raised while stoping listener for connection: %s", identifier().c_str());
  }
  closeConnection();
  listenerThreadRunning_ = false;
}

void VLNCommandServerConnection::listenerPass(int& exceptionsInARow) {
  if (!listenerThreadShouldAcceptConnections_.load()) return;
  try {
    for (int i = 0; i < kAcceptsPerPass && !listenerThreadShouldStop_.load(); ++i) {
      auto acceptance = acceptNewConnection();
      auto accepted = std::dynamic_pointer_cast<VLNCommandServerConnection>(acceptance.value);
      if (!accepted) {
        if (acceptance.status.code() == ha::kDarwinENOTSOCK || !listening()) {
          listenerThreadShouldStop_ = true;  // the listening socket is gone
        }
        break;
      }
      if (!descriptorReserve_.admits(accepted->socket())) {
        accepted->closeConnection();
        continue;
      }
      if (!admitBeforeLogin(*accepted)) continue;
      if (auto* d = serverDelegate()) d->listenerConnection(this, accepted.get());
      startCommandThread(accepted);
      setLastAcceptedConnectionTime(std::chrono::system_clock::now());
    }
    exceptionsInARow = 0;
  } catch (...) {
    const auto e = describeCurrentException();
    ha::logError("Exception: %s - %s", e.name.c_str(), e.reason.c_str());
    if (exceptionsInARow >= kListenerExceptionLimit) {
      ha::logError("Terminating listener thread for connection: %s", identifier().c_str());
      listenerThreadShouldStop_ = true;
    }
    ++exceptionsInARow;
  }
}

bool VLNCommandServerConnection::admitBeforeLogin(VLNCommandServerConnection& accepted) {
  auto admission = preLoginAdmission();
  if (!admission || !requireAuthentication()) return true;
  auto ticket = admission->admit(ha::peerSourceKey(accepted.remoteAddressString().value_or("")),
                                 [weak = accepted.weak_from_this()] {
                                   if (auto evicted = weak.lock()) evicted->endForNewerConnection();
                                 });
  if (!ticket) {
    accepted.closeConnection();
    return false;
  }
  ha::MutexLock g(accepted.sessionMonitor_);
  accepted.preLoginTicket_ = std::move(ticket);
  accepted.holdsPreLoginTicket_ = true;
  return true;
}

std::optional<VLNCommandServerConnection::Clock::time_point> VLNCommandServerConnection::preLoginExpiry() const {
  if (!holdsPreLoginTicket_.load()) return std::nullopt;
  ha::MutexLock g(sessionMonitor_);
  return preLoginTicket_ ? preLoginTicket_->expiresAt() : std::nullopt;
}

bool VLNCommandServerConnection::lostPreLoginPlace() const {
  if (!holdsPreLoginTicket_.load()) return false;
  ha::MutexLock g(sessionMonitor_);
  return preLoginTicket_ && preLoginTicket_->evicted();
}

// A wait or read for a request gives up now. A command in progress finishes first, so a
// login under way still logs in; the session ends at its next request otherwise.
void VLNCommandServerConnection::endForNewerConnection() {
  if (!executingCommand()) abortIO();
  wakeRequestWait();
}

// Both flags are sequentially consistent: either the waiting thread sees the wake request
// before it reads, or this sees it waiting and interrupts the read. No wake is lost.
void VLNCommandServerConnection::wakeRequestWait() {
  wakeRequested_.store(true);
  if (waitingForRequest_.load()) interruptRead();
}

double VLNCommandServerConnection::requestWaitSeconds(std::optional<Clock::time_point> loginDeadline) const {
  // A safety net: every state change that matters to a waiting session wakes it.
  constexpr double kLongestRequestWait = 60;
  double wait = kLongestRequestWait;
  const float limit = clientDeathTimeout();
  if (limit > 0) wait = std::min(wait, double(limit) - secondsSinceLastCommand());
  if (loginDeadline) wait = std::min(wait, std::chrono::duration<double>(*loginDeadline - Clock::now()).count());
  return wait;
}

void VLNCommandServerConnection::releasePreLoginPlace() {
  std::unique_ptr<ha::PreLoginAdmission::Ticket> ticket;
  {
    ha::MutexLock g(sessionMonitor_);
    ticket.swap(preLoginTicket_);
    holdsPreLoginTicket_ = false;
  }
}

// The session is registered here, before its thread exists, so that a stop of the server
// never misses a session whose thread is still starting.
bool VLNCommandServerConnection::startCommandThread(const std::shared_ptr<VLNCommandServerConnection>& accepted) {
  accepted->commandThreadRunning_ = true;
  addCommandThreadConnection(accepted);
  const auto liveThreads = liveSessionThreadCount();
  ++liveThreads->live;
  try {
    std::thread(commandThreadMain, accepted, weak_from_this(), liveThreads).detach();
    return true;
  } catch (const std::system_error& e) {
    ha::logError("Could not start a command thread for connection: %s (%s); closing it", accepted->identifier().c_str(),
                 e.what());
    --liveThreads->live;
    accepted->commandThreadRunning_ = false;
    removeCommandThreadConnection(accepted.get());
    accepted->closeConnection();
    return false;
  }
}

// --- Command thread

void VLNCommandServerConnection::commandThreadMain(std::shared_ptr<VLNCommandServerConnection> self,
                                                   std::weak_ptr<VLNCommandServerConnection> parent,
                                                   std::shared_ptr<SessionThreadCount> liveThreads) {
  self->becomeCommandThread();
  {
    ha::MutexLock g(self->timesMonitor_);
    self->parentConnection_ = parent;
  }
  self->noteCommandTime();
  self->callSessionDelegate(&VLNCommandServerConnectionDelegateProtocol::commandSessionIsStartingOnConnection,
                            "starting");
  serveOnThisThread({std::move(self), std::move(parent), std::move(liveThreads)}, false);
}

void VLNCommandServerConnection::becomeCommandThread() {
  ha::setCurrentThreadName("session " + identifier().substr(0, 8));
  commandThreadID_ = std::this_thread::get_id();
}

void VLNCommandServerConnection::serveOnThisThread(SessionHold hold, bool loggedIn) {
  ServedUntil served = hold.self->serveRequests(!loggedIn);
  if (served == ServedUntil::LoggedIn) {
    // The login is the deepest a session goes before it mostly waits, and the blocks it
    // freed stay in this thread's own cache of the allocator, out of every other thread's
    // reach. A new thread starts with neither; this one ends, and its cache goes back.
    // The hold moves to the new thread whole: this one keeps no owner of the session,
    // which must not outlive the session's end on the new thread.
    hold.self->releaseIdleInputBuffer();
    auto handed = std::make_unique<SessionHold>(std::move(hold));
    try {
      std::thread(loggedInThreadMain, handed.get()).detach();
      handed.release();  // the new thread owns it
      return;
    } catch (const std::system_error& e) {
      ha::logError("Could not start the logged-in thread for connection: %s (%s); the login's thread goes on",
                   handed->self->identifier().c_str(), e.what());
    }
    hold = std::move(*handed);
    ha::releaseUnusedStack();
    served = hold.self->serveRequests(false);
  }
  if (served == ServedUntil::Error) {
    // The session waits for a reclaim without this thread: the keeper ends it.
    auto held = std::make_shared<SessionHold>(hold);
    if (ha::lingering::keep([c = hold.self.get()] { return c->lingerRemaining(); },
                            [held] { endSession(std::move(held->self), held->parent, std::move(held->liveThreads)); }))
      return;
    hold.self->lingerForReclaim();
  }
  endSession(std::move(hold.self), hold.parent, std::move(hold.liveThreads));
}

void VLNCommandServerConnection::loggedInThreadMain(SessionHold* hold) {
  std::unique_ptr<SessionHold> owned(hold);
  owned->self->becomeCommandThread();
  // A stack that an ended thread left to this one may still hold pages that thread touched.
  ha::releaseUnusedStack();
  serveOnThisThread(std::move(*owned), true);
}

void VLNCommandServerConnection::endSession(std::shared_ptr<VLNCommandServerConnection> self,
                                            const std::weak_ptr<VLNCommandServerConnection>& parent,
                                            std::shared_ptr<SessionThreadCount> liveThreads) {
  self->commandThreadShouldStop_ = true;
  self->callSessionDelegate(&VLNCommandServerConnectionDelegateProtocol::commandSessionIsStoppingOnConnection,
                            "stoping");
  self->setLastCommandTime(std::nullopt);
  {
    ha::MutexLock g(self->sessionMonitor_);
    self->reclaimRecord_.lastCommandResultData.reset();
  }
  self->releasePreLoginPlace();
  self->commandThreadRunning_ = false;
  auto listener = parent.lock();
  if (listener) listener->removeCommandThreadConnection(self.get());
  // The thread's ownership ends; the socket closes with the last owner, maybe right here.
  self.reset();
  --liveThreads->live;
  // Last: releasing the listener may destroy it, which waits for threads that have not left.
  listener.reset();
}

void VLNCommandServerConnection::callSessionDelegate(
    void (VLNCommandServerConnectionDelegateProtocol::*call)(VLNCommandServerConnection*), const char* raisedWhile) {
  try {
    if (auto* d = serverDelegate()) (d->*call)(this);
  } catch (...) {
    const auto e = describeCurrentException();
    ha::logError("Exception: %s - %s", e.name.c_str(), e.reason.c_str());
    ha::logError("Raised while %s command session for connection: %s", raisedWhile, identifier().c_str());
  }
}

VLNCommandServerConnection::Pass VLNCommandServerConnection::Pass::fail(int32_t code, std::optional<std::string> text) {
  return {Then::Fail,
          ha::Error(std::string(code >= 0 ? ha::kPOSIXErrorDomain : ha::kOSStatusErrorDomain), code, std::move(text))};
}

VLNCommandServerConnection::Pass VLNCommandServerConnection::socketFailure(const ha::SocketStatus& status) {
  return status ? Pass::goOn() : Pass{Pass::Then::Fail, status.error()};
}

VLNCommandServerConnection::ServedUntil VLNCommandServerConnection::serveRequests(bool untilLoggedIn) {
  // Long work for a request (its decoding, a wait for a threaded command) ends early once
  // nobody is left to read the answer.
  ha::ServedSessionScope served([this] { return sessionHasEnded(); });
  // The loop ends on a stop request or on a failure; only the latter may linger. Ending by
  // failure leaves commandThreadShouldStop_ alone, so a stop requested meanwhile is not lost.
  Pass pass;
  while (!commandThreadShouldStop_.load()) {
    try {
      auto read = readRequest();
      pass = std::holds_alternative<Request>(read) ? answer(std::get<Request>(read)) : std::get<Pass>(read);
    } catch (...) {
      const auto e = describeCurrentException();
      ha::logError("Exception: %s - %s", e.name.c_str(), e.reason.c_str());
      ha::logError("Terminating command session for connection: %s", identifier().c_str());
      // The client learns of the end at once instead of waiting for a reply.
      closeConnection();
      pass = Pass::fail(ha::kDarwinECONNABORTED, e.name + " - " + e.reason);
    }
    if (pass.then != Pass::Then::GoOn) break;
    if (untilLoggedIn && (!requireAuthentication() || authenticated())) return ServedUntil::LoggedIn;
  }
  // What ended the session, for the delegate's last call (none: a stop).
  setEndingError(pass.error);
  const bool endedByError = pass.then == Pass::Then::Fail;
  // Only a logged-in session is worth taking over: one that never logged in frees its
  // thread at once, so that a flood of dropped connections holds no threads.
  const bool mayBeReclaimed = !requireAuthentication() || authenticated();
  return endedByError && mayBeReclaimed && allowsReclaimedSessions() && clientDeathTimeout() > 0 ? ServedUntil::Error
                                                                                                  : ServedUntil::Stop;
}

std::optional<VLNCommandServerConnection::Clock::duration> VLNCommandServerConnection::lingerRemaining() const {
  // Registered, with its credentials and reclaim record, until the idle limit has passed
  // since the last reply or a stop (from a reclaim or the server) arrives.
  if (commandThreadShouldStop_.load()) return std::nullopt;
  const double left = clientDeathTimeout() - secondsSinceLastCommand();
  if (left < 0) return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(left));
}

void VLNCommandServerConnection::lingerForReclaim() {
  ha::MutexLock l(lingerMutex_);
  // A millisecond beyond the limit, so that the wake finds it passed.
  while (auto left = lingerRemaining()) l.waitFor(lingerWake_, *left + std::chrono::milliseconds(1));
}

std::optional<VLNCommandServerConnection::Pass> VLNCommandServerConnection::waitForRequest(
    std::optional<Clock::time_point> loginDeadline) {
  if (socket() < 0) return Pass::fail(ha::kDarwinENOTCONN, "Connection is closed");
  if (abortIORequested()) return Pass::fail(ha::kDarwinECONNABORTED);
  // Kept bytes of an earlier read and bytes the security layer holds count as data.
  if (bufferedInputByteCount() > 0) return std::nullopt;
  if (auto security = securityDelegate(); security && security->dataAvailableOnConnection(this)) return std::nullopt;
  // The wait is the request's first read: no readiness test before it, and no periodic
  // time-out that wakes an idle session. It ends when a request arrives, when the idle
  // limit or the deadline to log in passes, or when a stop or an eviction wakes it.
  waitingForRequest_.store(true);
  struct Waiting {
    std::atomic<bool>& flag;
    ~Waiting() { flag.store(false); }
  } waiting{waitingForRequest_};
  // A stop that ended the wait ends the session as a stop, not as a failure of its socket.
  auto notArrived = [&](const ha::SocketStatus& waited) {
    if (commandThreadShouldStop_.load()) return Pass::stop();
    if (!waited) return socketFailure(waited);
    const float limit = clientDeathTimeout();
    if (limit > 0 && secondsSinceLastCommand() > limit)
      return Pass::fail(ha::kDarwinETIMEDOUT, "Client has been idle too long");
    return Pass::goOn();
  };
  if (wakeRequested_.exchange(false)) return notArrived({});
  const auto arrived = receiveAhead(requestWaitSeconds(loginDeadline));
  wakeRequested_.store(false);
  if (arrived.value > 0) return std::nullopt;
  if (peerClosedOrderly()) closedBetweenRequests_.store(true);
  return notArrived(arrived.status);
}

bool VLNCommandServerConnection::validateReceivedDatagramHeader() {
  const uint32_t flags = receivedFlags();
  setSerializedDataMode(ha::serializationModeForFlags(flags));
  setResultCompressionMode(ha::compressionModeForFlags(flags));
  auto* executor = requestExecutor();
  return !executor || executor->validateDatagramHeaderReceivedByConnection(this);
}

bool VLNCommandServerConnection::passesEncryptionGate(uint32_t code, bool enciphered, bool hasArguments) const {
  if (enciphered || !hasArguments || !requireEncryption()) return true;
  if (auto security = securityDelegate(); security && security->secureSessionIsValid()) return true;
  const ha::FourCC command(code);
  if (command == ha::kCommandPing || command == ha::kCommandTickle || command == ha::kCommandStartTLS) return true;
  return command == ha::kCommandLogin && allowsUnencryptedLogin();
}

bool VLNCommandServerConnection::sessionHasEnded() const {
  if (commandThreadShouldStop_.load()) return true;
  pollfd p{socket(), POLLRDHUP, 0};
  if (p.fd < 0) return true;
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

std::optional<VLNCommandServerConnection::Pass> VLNCommandServerConnection::takeDecodeShare(
    Request& request, const ha::ReceivedPayload& payload) {
  const auto cost = ha::decodingCost(receivedDataFormat(), payload, maxDatagramReadDataSize());
  if (!cost) return std::nullopt;
  request.decodeShare =
      ha::decodeBudget().take(*cost, Clock::now() + kDecodeBudgetWait, [this] { return sessionHasEnded(); });
  if (request.decodeShare) return std::nullopt;
  if (sessionHasEnded())
    return Pass::fail(ha::kDarwinECONNABORTED, "Session ended while its request waited for memory");
  ha::logError("A request that decodes to %llu bytes does not fit the decoding budget; refused.",
               static_cast<unsigned long long>(*cost));
  return answerTooLarge();
}

VLNCommandServerConnection::Pass VLNCommandServerConnection::answerTooLarge() {
  // Answered, not dropped: the client learns that this request is too large for now.
  setSentDataFormat(ha::kFormatNull);
  const auto written = writeDatagramFromData(ha::Bytes(), ha::kDarwinEMSGSIZE);
  noteCommandTime();
  return socketFailure(written);
}

std::variant<VLNCommandServerConnection::Request, VLNCommandServerConnection::Pass>
VLNCommandServerConnection::readRequest() {
  if (lostPreLoginPlace()) return Pass::fail(ha::kDarwinECONNABORTED, "Place before login taken by a newer connection");
  // Before login, the session has a fixed lifetime that no request extends.
  const auto loginDeadline = preLoginExpiry();
  if (loginDeadline && Clock::now() >= *loginDeadline)
    return Pass::fail(ha::kDarwinETIMEDOUT, "Client did not log in in time");
  if (auto notArrived = waitForRequest(loginDeadline))
    return commandThreadShouldStop_.load() ? Pass::stop() : *notArrived;
  if (commandThreadShouldStop_.load()) return Pass::stop();
  // The whole request must arrive within the idle limit: a client that sends a byte now
  // and then does not hold the thread any longer than a silent one.
  // Limits too far off for the clock (a client may ask for any) set none.
  constexpr float kLongestReadDeadline = 1e9f;  // seconds, about 31 years
  const float limit = clientDeathTimeout();
  std::optional<Clock::time_point> readDeadline;
  if (limit > 0 && limit < kLongestReadDeadline)
    readDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  if (loginDeadline && (!readDeadline || *loginDeadline < *readDeadline)) readDeadline = loginDeadline;
  ha::ReceivedPayload payload;
  {
    // One hold of the connection for both: the read's own nests in it at no cost.
    ha::ObjectLock lock(*this);
    setReadDeadline(readDeadline);
    if (auto read = readDatagramIntoPayload(payload); !read) return socketFailure(read);
  }
  if (!validateReceivedDatagramHeader()) return Pass::fail(ha::kDarwinEPROTOTYPE, "Invalid datagram format.");
  Request request;
  if (auto refused = takeDecodeShare(request, payload)) return *refused;
  request.cipher = cipher();
  ha::DecodedPayload decoded =
      ha::decodePayload(receivedDataFormat(), std::move(payload), request.cipher.get(), maxDatagramReadDataSize(),
                        request.decodeShare ? &*request.decodeShare : nullptr);
  if (decoded.tooLarge) {
    ha::logError("A request's arguments build more than the decoding budget can give; refused.");
    request.decodeShare.reset();  // before the reply: nothing of it is needed any more
    return answerTooLarge();
  }
  request.code = receivedAuxData();
  if (!passesEncryptionGate(request.code, decoded.enciphered, decoded.value.has_value()))
    return Pass::fail(ha::kDarwinEPROTOTYPE, "Non-encrypted data received on encrypted connection");
  request.arguments = std::move(decoded.value);
  request.enciphered = decoded.enciphered;
  return request;
}

// The one place a request's reply is made: the handler's value and code go out as they
// are, except that a result that cannot be encoded goes out empty with the code the
// executor's rule gives it.
VLNCommandServerConnection::Pass VLNCommandServerConnection::answer(Request& request) {
  static const ha::Value kNoArguments;
  const ha::Value& arguments = request.arguments ? *request.arguments : kNoArguments;
  const uint32_t code = request.code;
  const BuiltIn* row = builtIn(code);
  if (!beginRequest()) return Pass::stop();  // the session was taken over by another connection
  ha::CommandReply reply;
  {
    struct EndRequest {
      VLNCommandServerConnection& c;
      ~EndRequest() { c.endRequest(); }
    } end{*this};
    if (row && row->unreadable && row->unreadable(*this, arguments))
      return Pass::fail(ha::kDarwinECONNABORTED, std::string("InvalidArgument - ") + row->unreadableWhy);
    // A command that fails by an exception still answers, and the session goes on: the
    // client would otherwise wait for a reply that never comes.
    try {
      if (row) {
        reply = (this->*row->handler)(arguments);
      } else if (auto refused = refusedBeforeLogin(code)) {
        reply = std::move(*refused);
      } else if (auto* executor = requestExecutor()) {
        struct Executing {
          std::atomic<bool>& flag;
          explicit Executing(std::atomic<bool>& f) : flag(f) { flag = true; }
          ~Executing() { flag = false; }
        } executing(executingCommand_);
        reply = executor->executeCommand(code, arguments, *this);
      } else {
        reply = ha::CommandReply::failed(ha::kCannotDispatchErr, "no request executor");
      }
    } catch (...) {
      reply = commandExceptionReply();
    }
  }
  logReply(code, reply);
  // The reclaim record keeps the reply's value too; the one it held before goes after the
  // write, so that a large one is freed while the client reads.
  std::shared_ptr<const ha::Value> kept, replaced;
  if (allowsReclaimedSessions() || (row && row->sharedReply)) kept = keptReply(row, std::move(reply.value));
  if (allowsReclaimedSessions()) replaced = keepReclaimRecord(reply.wireCode(), kept);
  ha::EncodedReply encoded =
      ha::encodeReplyPayload(kept ? *kept : reply.value, request.enciphered, serializedDataMode(),
                             resultCompressionMode(), request.cipher.get());
  const int32_t wireCode = encoded.resultCode != 0 ? unencodedReplyCode(code, encoded.resultCode) : reply.wireCode();
  setSentDataFormat(encoded.format);
  // A failed write, or a failure the post-send hook met on the socket (a TLS upgrade's
  // handshake), ends the session.
  const auto written = encoded.madeOnDemand.isData() ? writeDatagramFromValue(encoded.madeOnDemand, wireCode)
                                                     : writeDatagramFromData(encoded.payload(), wireCode);
  // A large reply's memory serves the next large payload instead of being mapped afresh.
  ha::keepBuffer(std::move(encoded.owned));
  noteCommandTime();
  return socketFailure(written);
}
