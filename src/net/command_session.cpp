// A session's request loop and the one place its replies are made (command_session.h).
#include "net/command_session.h"

#include <poll.h>

#include <algorithm>

#include "base/console_log.h"
#include "base/kept_memory.h"
#include "base/served_session.h"
#include "net/command_server_builtins.h"
#include "net/command_server_connection.h"
#include "net/command_server_internal.h"
#include "net/object_lock.h"
#include "net/payload_formats.h"
#include "net/received_payload.h"

namespace ha {

using server::describeCurrentException;

namespace {

// How long a request whose decoding does not fit the memory budget now waits for others to
// finish before it is answered "too large".
constexpr auto kDecodeBudgetWait = std::chrono::seconds(10);

// Header evaluation of the last request read: the reply's serialization and compression
// from its flags, then the executor's check.
bool validateReceivedHeader(VLNCommandServerConnection& server) {
  const uint32_t flags = server.receivedFlags();
  server.setSerializedDataMode(serializationModeForFlags(flags));
  server.setResultCompressionMode(compressionModeForFlags(flags));
  auto* executor = server.requestExecutor();
  return !executor || executor->validateDatagramHeaderReceivedByConnection(&server);
}

bool passesEncryptionGate(const VLNCommandServerConnection& server, uint32_t code, bool enciphered,
                          bool hasArguments) {
  if (enciphered || !hasArguments || !server.requireEncryption()) return true;
  if (auto security = server.securityDelegate(); security && security->secureSessionIsValid()) return true;
  const FourCC command(code);
  if (command == kCommandPing || command == kCommandTickle || command == kCommandStartTLS) return true;
  return command == kCommandLogin && server.allowsUnencryptedLogin();
}

}  // namespace

void CommandSession::becomeThread() {
  setCurrentThreadName("session " + server_.identifier().substr(0, 8));
  threadID_ = std::this_thread::get_id();
}

void CommandSession::tellToStop() {
  shouldStop_.store(true);
  wakeRequestWait();
  linger_.wake();
}

// A wait or read for a request gives up now. A command in progress finishes first, so a
// login under way still logs in; the session ends at its next request otherwise.
void CommandSession::endForNewerConnection() {
  if (!executingCommand()) server_.abortIO();
  wakeRequestWait();
}

// Both flags are sequentially consistent: either the waiting thread sees the wake request
// before it reads, or this sees it waiting and interrupts the read. No wake is lost.
void CommandSession::wakeRequestWait() {
  wakeRequested_.store(true);
  if (waitingForRequest_.load()) server_.interruptRead();
}

double CommandSession::requestWaitSeconds(std::optional<Clock::time_point> loginDeadline) const {
  // A safety net: every state change that matters to a waiting session wakes it.
  constexpr double kLongestRequestWait = 60;
  double wait = kLongestRequestWait;
  const float limit = server_.clientDeathTimeout();
  if (limit > 0) wait = std::min(wait, double(limit) - clock_.secondsSinceLast());
  if (loginDeadline) wait = std::min(wait, std::chrono::duration<double>(*loginDeadline - Clock::now()).count());
  return wait;
}

CommandSession::Pass CommandSession::Pass::fail(int32_t code, std::optional<std::string> text) {
  return {Then::Fail, Error(std::string(code >= 0 ? kPOSIXErrorDomain : kOSStatusErrorDomain), code, std::move(text))};
}

CommandSession::Pass CommandSession::socketFailure(const SocketStatus& status) {
  return status ? Pass::goOn() : Pass{Pass::Then::Fail, status.error()};
}

CommandSession::ServedUntil CommandSession::serve(bool untilLoggedIn) {
  // Long work for a request (its decoding, a wait for a threaded command) ends early once
  // nobody is left to read the answer.
  ServedSessionScope served([this] { return sessionHasEnded(); });
  // The loop ends on a stop request or on a failure; only the latter may linger. Ending by
  // failure leaves shouldStop_ alone, so a stop requested meanwhile is not lost.
  Pass pass;
  while (!shouldStop_.load()) {
    try {
      if (auto notArrived = awaitRequest()) {
        pass = *notArrived;
      } else {
        auto read = readRequest();
        pass = std::holds_alternative<Request>(read) ? answer(std::get<Request>(read)) : std::get<Pass>(read);
      }
    } catch (...) {
      const auto e = describeCurrentException();
      logError("Exception: %s - %s", e.name.c_str(), e.reason.c_str());
      logError("Terminating command session for connection: %s", server_.identifier().c_str());
      // The client learns of the end at once instead of waiting for a reply.
      server_.closeConnection();
      pass = Pass::fail(kDarwinECONNABORTED, e.name + " - " + e.reason);
    }
    if (pass.then != Pass::Then::GoOn) break;
    if (untilLoggedIn && (!server_.requireAuthentication() || server_.authenticated())) return ServedUntil::LoggedIn;
  }
  // What ended the session, for the delegate's last call (none: a stop).
  server_.setEndingError(pass.error);
  const bool endedByError = pass.then == Pass::Then::Fail;
  // Only a logged-in session is worth taking over: one that never logged in frees its
  // thread at once, so that a flood of dropped connections holds no threads.
  const bool mayBeReclaimed = !server_.requireAuthentication() || server_.authenticated();
  return endedByError && mayBeReclaimed && server_.allowsReclaimedSessions() && server_.clientDeathTimeout() > 0
             ? ServedUntil::Error
             : ServedUntil::Stop;
}

std::optional<CommandSession::Clock::duration> CommandSession::lingerRemaining() const {
  // Registered, with its credentials and reclaim record, until the idle limit has passed
  // since the last reply or a stop (from a reclaim or the server) arrives.
  if (shouldStop_.load()) return std::nullopt;
  const double left = server_.clientDeathTimeout() - clock_.secondsSinceLast();
  if (left < 0) return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(left));
}

std::optional<CommandSession::Pass> CommandSession::waitForRequest(std::optional<Clock::time_point> loginDeadline) {
  if (server_.socket() < 0) return Pass::fail(kDarwinENOTCONN, "Connection is closed");
  if (server_.abortIORequested()) return Pass::fail(kDarwinECONNABORTED);
  // Kept bytes of an earlier read and bytes the security layer holds count as data.
  if (server_.bufferedInputByteCount() > 0) return std::nullopt;
  if (auto security = server_.securityDelegate(); security && security->dataAvailableOnConnection(&server_))
    return std::nullopt;
  // The wait is the request's first read: no readiness test before it, and no periodic
  // time-out that wakes an idle session. It ends when a request arrives, when the idle
  // limit or the deadline to log in passes, or when a stop or an eviction wakes it.
  waitingForRequest_.store(true);
  struct Waiting {
    std::atomic<bool>& flag;
    ~Waiting() { flag.store(false); }
  } waiting{waitingForRequest_};
  // A stop that ended the wait ends the session as a stop, not as a failure of its socket.
  auto notArrived = [&](const SocketStatus& waited) {
    if (shouldStop_.load()) return Pass::stop();
    if (!waited) return socketFailure(waited);
    const float limit = server_.clientDeathTimeout();
    if (limit > 0 && clock_.secondsSinceLast() > limit) return Pass::fail(kDarwinETIMEDOUT, "Client has been idle too long");
    return Pass::goOn();
  };
  if (wakeRequested_.exchange(false)) return notArrived({});
  const auto arrived = server_.receiveAhead(requestWaitSeconds(loginDeadline));
  wakeRequested_.store(false);
  if (arrived.value > 0) return std::nullopt;
  if (server_.peerClosedOrderly()) closedBetweenRequests_.store(true);
  return notArrived(arrived.status);
}

bool CommandSession::sessionHasEnded() const {
  if (shouldStop_.load()) return true;
  pollfd p{server_.socket(), POLLRDHUP, 0};
  if (p.fd < 0) return true;
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

std::optional<CommandSession::Pass> CommandSession::takeDecodeShare(Request& request, const ReceivedPayload& payload) {
  const auto cost = decodingCost(server_.receivedDataFormat(), payload, server_.maxDatagramReadDataSize());
  if (!cost) return std::nullopt;
  request.decodeShare = decodeBudget().take(*cost, Clock::now() + kDecodeBudgetWait, [this] { return sessionHasEnded(); });
  if (request.decodeShare) return std::nullopt;
  if (sessionHasEnded()) return Pass::fail(kDarwinECONNABORTED, "Session ended while its request waited for memory");
  logError("A request that decodes to %llu bytes does not fit the decoding budget; refused.",
           static_cast<unsigned long long>(*cost));
  return answerTooLarge();
}

CommandSession::Pass CommandSession::answerTooLarge() {
  // Answered, not dropped: the client learns that this request is too large for now.
  server_.setSentDataFormat(kFormatNull);
  const auto written = server_.writeDatagramFromData(Bytes(), kDarwinEMSGSIZE);
  clock_.note();
  return socketFailure(written);
}

std::optional<CommandSession::Pass> CommandSession::awaitRequest() {
  if (preLoginPlace_.lost()) return Pass::fail(kDarwinECONNABORTED, "Place before login taken by a newer connection");
  // Before login, the session has a fixed lifetime that no request extends.
  const auto loginDeadline = preLoginPlace_.expiry();
  if (loginDeadline && Clock::now() >= *loginDeadline) return Pass::fail(kDarwinETIMEDOUT, "Client did not log in in time");
  if (auto notArrived = waitForRequest(loginDeadline)) return shouldStop_.load() ? Pass::stop() : *notArrived;
  if (shouldStop_.load()) return Pass::stop();
  return std::nullopt;
}

std::variant<CommandSession::Request, CommandSession::Pass> CommandSession::readRequest() {
  const auto loginDeadline = preLoginPlace_.expiry();
  // The whole request must arrive within the idle limit: a client that sends a byte now
  // and then does not hold the thread any longer than a silent one.
  // Limits too far off for the clock (a client may ask for any) set none.
  constexpr float kLongestReadDeadline = 1e9f;  // seconds, about 31 years
  const float limit = server_.clientDeathTimeout();
  std::optional<Clock::time_point> readDeadline;
  if (limit > 0 && limit < kLongestReadDeadline)
    readDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  if (loginDeadline && (!readDeadline || *loginDeadline < *readDeadline)) readDeadline = loginDeadline;
  ReceivedPayload payload;
  {
    // One hold of the connection for both: the read's own nests in it at no cost.
    ObjectLock lock(server_);
    server_.setReadDeadline(readDeadline);
    if (auto read = server_.readDatagramIntoPayload(payload); !read) return socketFailure(read);
  }
  if (!validateReceivedHeader(server_)) return Pass::fail(kDarwinEPROTOTYPE, "Invalid datagram format.");
  Request request;
  if (auto refused = takeDecodeShare(request, payload)) return *refused;
  request.cipher = server_.cipher();
  DecodedPayload decoded =
      decodePayload(server_.receivedDataFormat(), std::move(payload), request.cipher.get(),
                    server_.maxDatagramReadDataSize(), request.decodeShare ? &*request.decodeShare : nullptr);
  if (decoded.tooLarge) {
    logError("A request's arguments build more than the decoding budget can give; refused.");
    request.decodeShare.reset();  // before the reply: nothing of it is needed any more
    return answerTooLarge();
  }
  request.code = server_.receivedAuxData();
  if (!passesEncryptionGate(server_, request.code, decoded.enciphered, decoded.value.has_value()))
    return Pass::fail(kDarwinEPROTOTYPE, "Non-encrypted data received on encrypted connection");
  request.arguments = std::move(decoded.value);
  request.enciphered = decoded.enciphered;
  return request;
}

// The one place a request's reply is made: the handler's value and code go out as they
// are, except that a result that cannot be encoded goes out empty with the code the
// executor's rule gives it.
CommandSession::Pass CommandSession::answer(Request& request) {
  static const Value kNoArguments;
  const Value& arguments = request.arguments ? *request.arguments : kNoArguments;
  const uint32_t code = request.code;
  const builtins::Row* row = builtins::find(code);
  if (!reclaim_.beginRequest()) {  // the session was taken over by another connection
    shouldStop_ = true;
    return Pass::stop();
  }
  CommandReply reply;
  {
    struct EndRequest {
      SessionReclaim& r;
      ~EndRequest() { r.endRequest(); }
    } end{reclaim_};
    if (row && row->unreadable && row->unreadable(server_, arguments))
      return Pass::fail(kDarwinECONNABORTED, std::string("InvalidArgument - ") + row->unreadableWhy);
    // A command that fails by an exception still answers, and the session goes on: the
    // client would otherwise wait for a reply that never comes.
    try {
      if (row) {
        reply = row->handler(server_, arguments);
      } else if (auto refused = builtins::refusedBeforeLogin(server_, code)) {
        reply = std::move(*refused);
      } else if (auto* executor = server_.requestExecutor()) {
        struct Executing {
          std::atomic<bool>& flag;
          explicit Executing(std::atomic<bool>& f) : flag(f) { flag = true; }
          ~Executing() { flag = false; }
        } executing(executing_);
        reply = executor->executeCommand(code, arguments, server_);
      } else {
        reply = CommandReply::failed(kCannotDispatchErr, "no request executor");
      }
    } catch (...) {
      reply = builtins::exceptionReply(server_);
    }
  }
  builtins::logReply(server_, code, reply);
  // The reclaim record keeps the reply's value too; the one it held before goes after the
  // write, so that a large one is freed while the client reads.
  std::shared_ptr<const Value> kept, replaced;
  const bool keepsRecord = server_.allowsReclaimedSessions();
  if (keepsRecord || (row && row->sharedReply)) kept = builtins::keptReply(row, std::move(reply.value));
  if (keepsRecord)
    replaced = reclaim_.keep({server_.receivedTransactionID(), server_.receivedAuxData(), reply.wireCode(), kept});
  EncodedReply encoded = encodeReplyPayload(kept ? *kept : reply.value, request.enciphered, server_.serializedDataMode(),
                                            server_.resultCompressionMode(), request.cipher.get());
  const int32_t wireCode =
      encoded.resultCode != 0 ? builtins::unencodedReplyCode(server_, code, encoded.resultCode) : reply.wireCode();
  server_.setSentDataFormat(encoded.format);
  // A failed write, or a failure the post-send hook met on the socket (a TLS upgrade's
  // handshake), ends the session.
  const auto written = encoded.madeOnDemand.isData() ? server_.writeDatagramFromValue(encoded.madeOnDemand, wireCode)
                                                     : server_.writeDatagramFromData(encoded.payload(), wireCode);
  // A large reply's memory serves the next large payload instead of being mapped afresh.
  keepBuffer(std::move(encoded.owned));
  clock_.note();
  return socketFailure(written);
}

}  // namespace ha
