#pragma once
// The command session of one accepted client: its thread, its request loop (wait, read,
// check the header, decode, pass the encryption gate), the answer to each request and the
// writing of its reply, and its end, after a linger for a reclaim when it broke off. What it
// keeps for a reclaim is its SessionReclaim, its place before login its PreLoginPlace.
//
// Threads: a session is served by its command thread; the thread that served its login hands
// it to a new one (session_thread.h). A session that waits for a reclaim is kept by
// the keeper of closed sessions (lingering_sessions.h), which runs its end. Other threads
// only tell it to stop, wake it, or read its flags.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/decode_budget.h"
#include "base/errors.h"
#include "base/general_cipher.h"
#include "base/value.h"
#include "net/command_listener.h"
#include "net/pre_login_place.h"
#include "net/session_clock.h"
#include "net/session_linger.h"
#include "net/session_reclaim.h"
#include "net/socket_status.h"

class VLNCommandServerConnection;
class VLNCommandServerConnectionDelegateProtocol;

namespace ha {

struct ReceivedPayload;
class SessionThread;

class CommandSession {
 public:
  using Server = VLNCommandServerConnection;
  using Clock = std::chrono::steady_clock;
  // What a session's thread holds of it: the session, its listener, and the count its end
  // lowers.
  struct Hold {
    std::shared_ptr<Server> self;
    std::weak_ptr<Server> parent;
    std::shared_ptr<CommandListener::LiveSessions> liveThreads;
  };
  // Why the requests of a thread ended.
  enum class ServedUntil {
    Stop,      // a stop request, or an error after which the session may not linger
    Error,     // an error after which the session may wait for a reclaim
    LoggedIn,  // (only when asked for) the session has just logged in
  };

  explicit CommandSession(Server& server) : server_(server) {}

  // Serves requests on the calling thread until the session ends (or logs in, when asked).
  ServedUntil serve(bool untilLoggedIn);
  bool onOwnThread() const { return threadID_.load() == std::this_thread::get_id(); }

  // --- State other threads ask for or change.
  void setRunning(bool running) { running_.store(running); }
  bool running() const { return running_.load(); }
  void tellToStop();
  bool shouldStop() const { return shouldStop_.load(); }
  bool executingCommand() const { return executing_.load(); }
  // The client closed its connection in order while no request of it was under way: it
  // left, rather than lost, the session.
  bool clientClosedBetweenRequests() const { return closedBetweenRequests_.load(); }
  // Its place before login went to a newer connection: a wait or read for a request gives
  // up now; a command in progress (a login) finishes first.
  void endForNewerConnection();
  // The listener while it is alive; set and read on the session's own threads.
  std::shared_ptr<Server> parent() const { return parent_.lock(); }
  // How long a session that waits for a reclaim may still be taken over; nothing once a
  // stop came or its idle limit passed.
  std::optional<Clock::duration> lingerRemaining() const;

  SessionLinger& linger() { return linger_; }
  SessionReclaim& reclaim() { return reclaim_; }
  PreLoginPlace& preLoginPlace() { return preLoginPlace_; }

 private:
  friend class SessionThread;
  // Names the calling thread for the session and records it as the session's thread.
  void becomeThread();
  // How one pass of the request loop ended: the session goes on, stops, or fails.
  struct Pass {
    enum class Then { GoOn, Stop, Fail } then = Then::GoOn;
    std::optional<Error> error;  // Fail: what ended the session
    static Pass goOn() { return {}; }
    static Pass stop() { return {Then::Stop, std::nullopt}; }
    static Pass fail(int32_t code, std::optional<std::string> text = std::nullopt);
  };
  // A request read and decoded, ready to answer.
  struct Request {
    uint32_t code = 0;
    std::optional<Value> arguments;  // nothing: none, or undecodable
    bool enciphered = false;
    std::shared_ptr<const VLBGeneralCipher> cipher;
    std::optional<DecodeBudget::Share> decodeShare;  // held until the request is done
  };

  // The failure a read or write of the socket recorded, as the end of a pass.
  static Pass socketFailure(const SocketStatus& status);
  // Nothing once a request is there to read; else how the pass ends.
  std::optional<Pass> waitForRequest(std::optional<Clock::time_point> loginDeadline);
  // The longest the next wait for a request may block: until the idle limit or the
  // deadline to log in passes, and never beyond a minute.
  double requestWaitSeconds(std::optional<Clock::time_point> loginDeadline) const;
  // Makes the thread look at its stop and eviction state again now: a wait for a request
  // in progress ends (its read is interrupted: the session is ending), a later one at once.
  void wakeRequestWait();
  // Nothing once the next request has begun to arrive; else how the pass ends without one.
  std::optional<Pass> awaitRequest();
  // The request that has begun to arrive, or how the pass ended without one to answer. Kept
  // out of line: its frame (the payload, the decoded request) is the largest of the loop,
  // and an idle session waits above it, in two pages of stack.
  [[gnu::noinline]] std::variant<Request, Pass> readRequest();
  // Runs a request (a built-in, or through the login gate the executor's) and writes its
  // reply; the reclaim record keeps both.
  Pass answer(Request& request);
  // Whether the session has ended while a request of it is being served: a stop, or a peer
  // that hung up (the protocol is lock-step: a client waiting for its answer sends nothing).
  bool sessionHasEnded() const;
  // A share of the decode budget for the request just read, when its payload is decoded
  // into more than raw bytes; a pass when the request was answered without it (too large
  // for memory now) or the session ended.
  std::optional<Pass> takeDecodeShare(Request& request, const ReceivedPayload& payload);
  // The reply of a request refused for the memory its decoding needs: 40, no payload.
  Pass answerTooLarge();

  Server& server_;
  std::atomic<bool> running_{false};
  std::atomic<bool> shouldStop_{false};
  std::atomic<bool> executing_{false};
  // The wait for a request blocks in a read with no periodic time-out: whoever wants the
  // thread to look at its state again raises wakeRequested_ and, while the thread waits,
  // interrupts its read (see wakeRequestWait).
  std::atomic<bool> waitingForRequest_{false};
  std::atomic<bool> wakeRequested_{false};
  std::atomic<bool> closedBetweenRequests_{false};
  std::atomic<std::thread::id> threadID_{};
  std::weak_ptr<Server> parent_;
  SessionClock clock_;
  SessionLinger linger_;
  SessionReclaim reclaim_;
  PreLoginPlace preLoginPlace_;
};

}  // namespace ha
