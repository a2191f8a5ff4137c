// The command threads of the command server: a session's loop, its reply and its end (the
// listener thread is in command_listener.cpp).
#include <poll.h>

#include <algorithm>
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

using ha::server::describeCurrentException;

namespace {

// How long a request whose decoding does not fit the memory budget now waits for others to
// finish before it is answered "too large".
constexpr auto kDecodeBudgetWait = std::chrono::seconds(10);

}  // namespace

// --- Start

bool VLNCommandServerConnection::startServer(bool listening) {
  return listening && listener_ && listener_->start();
}

// --- Admission before login

void VLNCommandServerConnection::holdPreLoginPlace(std::unique_ptr<ha::PreLoginAdmission::Ticket> ticket) {
  ha::MutexLock g(sessionMonitor_);
  preLoginTicket_ = std::move(ticket);
  holdsPreLoginTicket_ = true;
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
  {
    ha::MutexLock g(self->timesMonitor_);
    self->lastCommandTime_.reset();
  }
  {
    ha::MutexLock g(self->sessionMonitor_);
    self->reclaimRecord_.lastCommandResultData.reset();
  }
  self->releasePreLoginPlace();
  self->commandThreadRunning_ = false;
  auto listener = parent.lock();
  if (listener && listener->listener_) listener->listener_->remove(self.get());
  // The thread's ownership ends; the socket closes with the last owner, maybe right here.
  self.reset();
  --liveThreads->count;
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

VLNCommandServerConnection::Pass VLNCommandServerConnection::socketFailure() const {
  if (lastErrorCode() == 0) return Pass::goOn();  // no lock when there is none
  auto error = lastError();
  return error ? Pass{Pass::Then::Fail, std::move(error)} : Pass::goOn();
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
  setLastError(pass.error);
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
  auto notArrived = [&] {
    if (commandThreadShouldStop_.load()) return Pass::stop();
    if (Pass failed = socketFailure(); failed.error) return failed;
    const float limit = clientDeathTimeout();
    if (limit > 0 && secondsSinceLastCommand() > limit)
      return Pass::fail(ha::kDarwinETIMEDOUT, "Client has been idle too long");
    return Pass::goOn();
  };
  if (wakeRequested_.exchange(false)) return notArrived();
  const bool arrived = receiveAhead(requestWaitSeconds(loginDeadline)) > 0;
  wakeRequested_.store(false);
  if (arrived) return std::nullopt;
  if (peerClosedOrderly()) closedBetweenRequests_.store(true);
  return notArrived();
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
  (void)writeDatagramFromData(ha::Bytes(), ha::kDarwinEMSGSIZE);
  noteCommandTime();
  return socketFailure();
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
    if (!readDatagramIntoPayload(payload)) return socketFailure();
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
  // handshake), stays on the socket and ends the session: the flag adds nothing here.
  if (encoded.madeOnDemand.isData()) {
    (void)writeDatagramFromValue(encoded.madeOnDemand, wireCode);
  } else {
    (void)writeDatagramFromData(encoded.payload(), wireCode);
  }
  // A large reply's memory serves the next large payload instead of being mapped afresh.
  ha::keepBuffer(std::move(encoded.owned));
  noteCommandTime();
  return socketFailure();
}
