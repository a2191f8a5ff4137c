// The listener thread of the command server: accepts, admission before login, the registry.
#include "net/command_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "base/console_log.h"
#include "base/errors.h"
#include "net/command_server_connection.h"
#include "net/command_server_internal.h"
#include "net/peer_source.h"
#include "net/session_thread.h"

namespace ha {

using server::describeCurrentException;

// What the listener thread needs when its server may already be gone: a wait for the next
// connection that a stop request cuts short, and a mark that the thread has left.
struct CommandListener::ThreadState {
  Mutex monitor;
  std::condition_variable wake;  // with monitor
  bool stopRequested GUARDED_BY(monitor) = false;
  std::atomic<bool> exited{false};
  // Readable once a stop is requested: the wait polls it beside the listening socket.
  const int stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  ~ThreadState() {
    if (stopEvent >= 0) ::close(stopEvent);
  }
  // Until `listening` has a connection waiting or a stop is requested: an idle listener
  // does not wake. `period` bounds the wait (a listening socket closed under the wait
  // leaves it otherwise unwoken); without the event, the wait is a sleep of that period.
  void waitForConnection(int listening, Clock::duration period) {
    if (stopEvent < 0 || listening < 0) {
      const auto deadline = std::chrono::steady_clock::now() + period;
      MutexLock l(monitor);
      while (!stopRequested && l.waitUntil(wake, deadline) != std::cv_status::timeout) {}
      return;
    }
    pollfd waits[2] = {{stopEvent, POLLIN, 0}, {listening, POLLIN, 0}};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(period).count();
    while (::poll(waits, 2, int(std::clamp<long long>(ms, 1, INT32_MAX))) < 0 && errno == EINTR) {}
  }
  void requestStop() {
    {
      MutexLock g(monitor);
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

}  // namespace

// --- Start and stop

SocketStatus CommandListener::start() {
  if (thread_.joinable()) thread_.join();  // the thread of an earlier run has ended
  {
    MutexLock g(registryMonitor_);
    registryClosed_ = false;
    if (!liveSessions_) liveSessions_ = std::make_shared<LiveSessions>();
  }
  state_ = std::make_shared<ThreadState>();
  threadShouldStop_ = false;
  acceptsConnections_ = true;
  finished_ = false;
  started_ = true;
  threadRunning_ = true;
  try {
    thread_ = std::thread(threadMain, server_.weak_from_this(), state_);
  } catch (const std::system_error& e) {
    logError("Could not start the listener thread for connection: %s (%s)", server_.identifier().c_str(), e.what());
    threadRunning_ = false;
    server_.closeConnection();
    return SocketStatus::failed(kDarwinEAGAIN, "Could not start the listener thread");
  }
  std::this_thread::sleep_for(kStartupSettle);
  return {};
}

void CommandListener::stop(Clock::time_point deadline) {
  acceptsConnections_ = false;
  {
    MutexLock g(registryMonitor_);
    registryClosed_ = true;
  }
  tellAllSessionsToStop();
  // A stop frees the threads blocked reading a request from a slow or silent client at
  // once; a command in progress still finishes and sends its reply.
  for (const auto& c : sessions())
    if (!c->executingCommand()) c->abortIO();
  // The wait is for the threads to leave, not for the registry to empty: while the server
  // is being destroyed they cannot reach it to unregister, and after leaving they no longer
  // call the delegate, which the owner may then destroy.
  if (!server::waitForStop(deadline, [this] { return liveSessions()->count.load() == 0; })) {
    server::stopTimedOut(server_, "[1]", "all command threads to stop");
    std::vector<std::shared_ptr<Server>> abandoned;
    {
      MutexLock g(registryMonitor_);
      abandoned.swap(sessions_);
      // The abandoned threads keep the old count; later stops wait for none of them.
      liveSessions_ = std::make_shared<LiveSessions>();
    }
    server_.session().setRunning(false);
  }
  tellThreadToStop();
  // On the listener thread itself (its pass released the last owner) there is nothing to
  // wait for: the thread leaves as soon as this returns.
  if (threadID_.load() != std::this_thread::get_id() &&
      !server::waitForStop(deadline, [this] { return threadExited(); })) {
    server::stopTimedOut(server_, "[1]", "listener to stop");
    threadRunning_ = false;
  }
}

void CommandListener::finish() {
  if (!thread_.joinable()) return;
  // No listener pass holds the server now (a pass owns it), so the thread is asleep or
  // leaving and can no longer reach it: its last steps are done here.
  threadFinished();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

// --- Listener thread

void CommandListener::tellThreadToStop() {
  threadShouldStop_ = true;
  if (state_) state_->requestStop();
}

bool CommandListener::threadExited() const { return !threadRunning_.load() || (state_ && state_->exited.load()); }

// The listener's frequency paces its passes where it cannot wait for connections (see
// ThreadState); otherwise it waits up to kLongestListenerWait.
CommandListener::Clock::duration CommandListener::sleepPeriod() const {
  float frequency = server_.listenerFrequency();
  if (!(frequency > 0) || !std::isfinite(frequency)) frequency = 100.0f;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / frequency));
  return state_ && state_->stopEvent >= 0 ? kLongestListenerWait : period;
}

void CommandListener::threadMain(std::weak_ptr<Server> weak, std::shared_ptr<ThreadState> state) {
  setCurrentThreadName("listener");
  int exceptionsInARow = 0;
  if (auto self = weak.lock()) {
    self->listener_->threadID_ = std::this_thread::get_id();
    self->listener_->threadStarted();
  }
  for (;;) {
    Clock::duration period;
    int listening;
    {
      auto self = weak.lock();
      if (!self || self->listener_->threadShouldStop_.load()) break;
      period = self->listener_->sleepPeriod();
      // Not accepting (a stop under way): a pending connection must not keep waking it.
      listening = self->listener_->acceptsConnections_.load() ? self->socket() : -1;
    }
    state->waitForConnection(listening, period);
    auto self = weak.lock();
    if (!self || self->listener_->threadShouldStop_.load()) break;
    self->listener_->pass(exceptionsInARow);
  }
  if (auto self = weak.lock()) self->listener_->threadFinished();
  state->exited = true;
}

void CommandListener::threadStarted() {
  server::callDelegate(server_, &VLNCommandServerConnectionDelegateProtocol::listenerIsStartingOnConnection,
                       "starting listener");
}

void CommandListener::threadFinished() {
  if (finished_.exchange(true)) return;
  server::callDelegate(server_, &VLNCommandServerConnectionDelegateProtocol::listenerIsStopingOnConnection,
                       "stoping listener");
  server_.closeConnection();
  threadRunning_ = false;
}

void CommandListener::pass(int& exceptionsInARow) {
  if (!acceptsConnections_.load()) return;
  try {
    for (int i = 0; i < kAcceptsPerPass && !threadShouldStop_.load(); ++i) {
      auto acceptance = server_.acceptNewConnection();
      auto accepted = std::dynamic_pointer_cast<Server>(acceptance.value);
      if (!accepted) {
        if (acceptance.status.code() == kDarwinENOTSOCK || !server_.listening()) {
          threadShouldStop_ = true;  // the listening socket is gone
        }
        break;
      }
      if (!descriptorReserve_.admits(accepted->socket())) {
        accepted->closeConnection();
        continue;
      }
      if (!admitBeforeLogin(*accepted)) continue;
      if (auto* d = server_.serverDelegate()) d->listenerConnection(&server_, accepted.get());
      startSession(accepted);
    }
    exceptionsInARow = 0;
  } catch (...) {
    const auto e = describeCurrentException();
    logError("Exception: %s - %s", e.name.c_str(), e.reason.c_str());
    if (exceptionsInARow >= kListenerExceptionLimit) {
      logError("Terminating listener thread for connection: %s", server_.identifier().c_str());
      threadShouldStop_ = true;
    }
    ++exceptionsInARow;
  }
}

bool CommandListener::admitBeforeLogin(Server& accepted) {
  auto admission = preLoginAdmission();
  if (!admission || !server_.requireAuthentication()) return true;
  auto ticket = admission->admit(peerSourceKey(accepted.remoteAddressString().value_or("")),
                                 [weak = accepted.weak_from_this()] {
                                   if (auto evicted = weak.lock()) evicted->session().endForNewerConnection();
                                 });
  if (!ticket) {
    accepted.closeConnection();
    return false;
  }
  accepted.session().preLoginPlace().hold(std::move(ticket));
  return true;
}

bool CommandListener::startSession(const std::shared_ptr<Server>& accepted) {
  accepted->session().setRunning(true);
  add(accepted);
  const auto live = liveSessions();
  ++live->count;
  try {
    std::thread(SessionThread::main, SessionThread::Hold{accepted, server_.weak_from_this(), live}).detach();
    return true;
  } catch (const std::system_error& e) {
    logError("Could not start a command thread for connection: %s (%s); closing it", accepted->identifier().c_str(),
             e.what());
    --live->count;
    accepted->session().setRunning(false);
    remove(accepted.get());
    accepted->closeConnection();
    return false;
  }
}

// --- Registry

int CommandListener::sessionCount() const {
  MutexLock g(registryMonitor_);
  return int(sessions_.size());
}

std::vector<std::shared_ptr<CommandListener::Server>> CommandListener::sessions() const {
  MutexLock g(registryMonitor_);
  return sessions_;
}

void CommandListener::add(const std::shared_ptr<Server>& connection) {
  bool closed;
  {
    MutexLock g(registryMonitor_);
    closed = registryClosed_;
    sessions_.push_back(connection);
  }
  // A session that registers while the server stops would miss the stop request.
  if (closed) connection->tellCommandThreadToStop();
}

void CommandListener::remove(const Server* connection) {
  std::shared_ptr<Server> removed;  // released outside the monitor
  MutexLock g(registryMonitor_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& c) { return c.get() == connection; });
  if (it == sessions_.end()) return;
  removed = std::move(*it);
  sessions_.erase(it);
}

void CommandListener::tellAllSessionsToStop() {
  for (const auto& c : sessions()) c->tellCommandThreadToStop();
}

std::shared_ptr<CommandListener::LiveSessions> CommandListener::liveSessions() {
  MutexLock g(registryMonitor_);
  if (!liveSessions_) liveSessions_ = std::make_shared<LiveSessions>();
  return liveSessions_;
}

// --- Admission

void CommandListener::setPreLoginLimits(std::optional<PreLoginLimits> limits) {
  auto admission = limits ? PreLoginAdmission::create(*limits) : nullptr;
  MutexLock g(admissionMonitor_);
  preLoginAdmission_ = std::move(admission);
}

std::shared_ptr<PreLoginAdmission> CommandListener::preLoginAdmission() const {
  MutexLock g(admissionMonitor_);
  return preLoginAdmission_;
}

}  // namespace ha
