// The command server's state, settings, registry, start and orderly stop. The thread bodies
// live in command_server_threads.cpp, the commands in command_server_commands.cpp.
#include "net/command_server_connection.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "base/console_log.h"
#include "base/errors.h"
#include "net/command_server_internal.h"
#include "net/lingering_sessions.h"

using ha::FourCC;

VLNCommandServerConnection::VLNCommandServerConnection() {
  setSentCreatorCode(ha::kServerCreatorCode);
  setSentTypeCode(ha::kReplyTypeCode);
}

VLNCommandServerConnection::VLNCommandServerConnection(const VLNCommandServerConnection& source)
    : VLNDatagramConnection(source), std::enable_shared_from_this<VLNCommandServerConnection>() {
  serverDelegate_ = dynamic_cast<VLNCommandServerConnectionDelegateProtocol*>(delegate());
  listenerFrequency_ = source.listenerFrequency_.load();
  clientDeathTimeout_ = source.clientDeathTimeout_.load();
  serializedDataMode_ = source.serializedDataMode_.load();
  resultCompressionMode_ = source.resultCompressionMode_.load();
  requireEncryption_ = source.requireEncryption_.load();
  requireAuthentication_ = source.requireAuthentication_.load();
  allowsUnencryptedLogin_ = source.allowsUnencryptedLogin_.load();
  allowsReclaimedSessions_ = source.allowsReclaimedSessions_.load();
  exitsOnStopServerTimeout_ = source.exitsOnStopServerTimeout_.load();
  auto sourceCipher = source.cipher();
  cipherSeeded_ = sourceCipher != nullptr;
  cipher_ = std::move(sourceCipher);
}

VLNCommandServerConnection::~VLNCommandServerConnection() {
  stopServer();
  if (!listenerThread_.joinable()) return;
  // No listener pass holds this object now (a pass owns it), so the thread is asleep or
  // leaving and can no longer reach it: its last steps are done here.
  listenerFinished();
  if (listenerThread_.get_id() == std::this_thread::get_id()) {
    listenerThread_.detach();
  } else {
    listenerThread_.join();
  }
}

std::shared_ptr<VLBObject> VLNCommandServerConnection::copy() const {
  return std::shared_ptr<VLNCommandServerConnection>(new VLNCommandServerConnection(*this));
}

void VLNCommandServerConnection::delegateChanged() {
  VLNDatagramConnection::delegateChanged();
  serverDelegate_ = dynamic_cast<VLNCommandServerConnectionDelegateProtocol*>(delegate());
}

// --- Settings and fields

void VLNCommandServerConnection::setAllowsReclaimedSessions(bool value) {
  allowsReclaimedSessions_.store(value && !boundToDomainSocket());
}

void VLNCommandServerConnection::seedCipherWithString(std::optional<std::string_view> seed) {
  std::shared_ptr<const ha::VLBGeneralCipher> fresh;
  if (seed) fresh = std::make_shared<const ha::VLBGeneralCipher>(*seed);
  ha::MutexLock g(timesMonitor_);
  cipher_ = std::move(fresh);
  cipherSeeded_ = cipher_ != nullptr;
}

std::shared_ptr<const ha::VLBGeneralCipher> VLNCommandServerConnection::cipher() const {
  ha::MutexLock g(timesMonitor_);
  return cipher_;
}

void VLNCommandServerConnection::setPreLoginLimits(std::optional<ha::PreLoginLimits> limits) {
  auto admission = limits ? ha::PreLoginAdmission::create(*limits) : nullptr;
  ha::MutexLock g(timesMonitor_);
  preLoginAdmission_ = std::move(admission);
}

std::shared_ptr<ha::PreLoginAdmission> VLNCommandServerConnection::preLoginAdmission() const {
  ha::MutexLock g(timesMonitor_);
  return preLoginAdmission_;
}

namespace {

// The steady-clock moment that lies as far from now as `wall` lies from the wall clock's now.
std::chrono::steady_clock::time_point steadyFor(VLNCommandServerConnection::WallTime wall) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(wall - std::chrono::system_clock::now());
}

// And the other way round.
VLNCommandServerConnection::WallTime wallFor(std::chrono::steady_clock::time_point steady) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(steady - std::chrono::steady_clock::now());
}

}  // namespace

std::optional<VLNCommandServerConnection::WallTime> VLNCommandServerConnection::lastCommandTime() const {
  ha::MutexLock g(timesMonitor_);
  if (!lastCommandTime_) return std::nullopt;
  return wallFor(*lastCommandTime_);
}

void VLNCommandServerConnection::setLastCommandTime(std::optional<WallTime> time) {
  ha::MutexLock g(timesMonitor_);
  if (time)
    lastCommandTime_ = steadyFor(*time);
  else
    lastCommandTime_.reset();
}

std::optional<VLNCommandServerConnection::WallTime> VLNCommandServerConnection::lastAcceptedConnectionTime() const {
  ha::MutexLock g(timesMonitor_);
  if (!lastAcceptedConnectionTime_) return std::nullopt;
  return lastAcceptedConnectionTime_->wall;
}

void VLNCommandServerConnection::setLastAcceptedConnectionTime(std::optional<WallTime> time) {
  ha::MutexLock g(timesMonitor_);
  if (time)
    lastAcceptedConnectionTime_ = Stamp{*time, steadyFor(*time)};
  else
    lastAcceptedConnectionTime_.reset();
}

void VLNCommandServerConnection::noteCommandTime() {
  const auto now = Clock::now();
  ha::MutexLock g(timesMonitor_);
  lastCommandTime_ = now;
}

double VLNCommandServerConnection::secondsSinceLastCommand() const {
  ha::MutexLock g(timesMonitor_);
  if (!lastCommandTime_) return 0;
  return std::chrono::duration<double>(Clock::now() - *lastCommandTime_).count();
}

std::shared_ptr<VLNCommandServerConnection> VLNCommandServerConnection::parentConnection() const {
  ha::MutexLock g(timesMonitor_);
  return parentConnection_.lock();
}

bool VLNCommandServerConnection::authenticated() const {
  ha::MutexLock g(sessionMonitor_);
  return authenticated_;
}

std::optional<std::string> VLNCommandServerConnection::userName() const {
  ha::MutexLock g(sessionMonitor_);
  return userName_;
}

std::optional<std::string> VLNCommandServerConnection::password() const {
  ha::MutexLock g(sessionMonitor_);
  return password_;
}

VLNCommandServerConnection::ReclaimRecord VLNCommandServerConnection::reclaimRecord() const {
  ha::MutexLock g(sessionMonitor_);
  return reclaimRecord_;
}

// --- Registry

int VLNCommandServerConnection::commandThreadCount() const {
  if (startedAsListener_.load()) {
    ha::MutexLock g(registryMonitor_);
    return int(commandThreadConnections_.size());
  }
  return commandThreadRunning_.load() ? 1 : 0;
}

void VLNCommandServerConnection::addCommandThreadConnection(
    const std::shared_ptr<VLNCommandServerConnection>& connection) {
  if (!connection) return;
  bool closed;
  {
    ha::MutexLock g(registryMonitor_);
    closed = registryClosed_;
    commandThreadConnections_.push_back(connection);
  }
  // A session that registers while the server stops would miss the stop request.
  if (closed) connection->tellCommandThreadToStop();
}

void VLNCommandServerConnection::removeCommandThreadConnection(const VLNCommandServerConnection* connection) {
  std::shared_ptr<VLNCommandServerConnection> removed;  // released outside the monitor
  ha::MutexLock g(registryMonitor_);
  auto it = std::find_if(commandThreadConnections_.begin(), commandThreadConnections_.end(),
                         [&](const auto& c) { return c.get() == connection; });
  if (it == commandThreadConnections_.end()) return;
  removed = std::move(*it);
  commandThreadConnections_.erase(it);
}

std::vector<std::shared_ptr<VLNCommandServerConnection>> VLNCommandServerConnection::commandThreadConnections() const {
  ha::MutexLock g(registryMonitor_);
  return commandThreadConnections_;
}

std::shared_ptr<VLNCommandServerConnection::SessionThreadCount> VLNCommandServerConnection::liveSessionThreadCount() {
  ha::MutexLock g(registryMonitor_);
  if (!liveSessionThreads_) liveSessionThreads_ = std::make_shared<SessionThreadCount>();
  return liveSessionThreads_;
}

void VLNCommandServerConnection::tellAllCommandThreadsToStop() {
  for (const auto& c : commandThreadConnections()) c->tellCommandThreadToStop();
}

void VLNCommandServerConnection::tellCommandThreadToStop() {
  commandThreadShouldStop_.store(true);
  wakeRequestWait();
  wakeLinger();
}

void VLNCommandServerConnection::wakeLinger() {
  // Taking the lock orders the change before the waiter's next look at it.
  { ha::MutexLock g(lingerMutex_); }
  lingerWake_.notify_all();
  ha::lingering::wake();
}

// A stop frees the threads blocked reading a request from a slow or silent client at once;
// a command in progress still finishes and sends its reply.
void VLNCommandServerConnection::abortIdleReads() {
  for (const auto& c : commandThreadConnections())
    if (!c->executingCommand()) c->abortIO();
}

// --- Start

ha::SocketStatus VLNCommandServerConnection::startServerOnPort(uint16_t port) {
  if (auto owned = ha::server::sharedOwner(*this); !owned) return owned;
  return startServer(startListeningOnPort(port));
}

ha::SocketStatus VLNCommandServerConnection::startServerOnPortInRange(uint16_t first, uint16_t count) {
  if (auto owned = ha::server::sharedOwner(*this); !owned) return owned;
  return startServer(startListeningOnPortInRange(first, count));
}

ha::SocketStatus VLNCommandServerConnection::startServerOnDomainSocketAtPath(const std::string& path) {
  if (auto owned = ha::server::sharedOwner(*this); !owned) return owned;
  auto listening = startListeningOnDomainSocketAtPath(path);
  // Reclaim over a local socket is refused, whichever was set first.
  if (listening) allowsReclaimedSessions_.store(false);
  return startServer(std::move(listening));
}

// --- Stop

template <typename Done>
bool VLNCommandServerConnection::waitForStop(Clock::time_point deadline, Done done) const {
  // One wait step: 0.25 s and 0.1 s more, cut short as soon as the threads are done.
  constexpr auto kStep = std::chrono::milliseconds(350);
  constexpr auto kPoll = std::chrono::milliseconds(10);
  while (!done()) {
    const auto stepEnd = Clock::now() + kStep;
    while (!done() && Clock::now() < stepEnd) std::this_thread::sleep_for(kPoll);
    if (!done() && Clock::now() > deadline) return false;
  }
  return true;
}

void VLNCommandServerConnection::handleStopTimeout(const char* tag, const char* what) {
  if (exitsOnStopServerTimeout()) {
    ha::logError("%s Server: %s hung while waiting for %s; ending the process", tag, identifier().c_str(), what);
    // Each log line reaches the file with its own write, so nothing is left to flush: end
    // now, without running destructors that could wait on the hung threads.
    ::_exit(ha::kStopServerTimeoutExitStatus);
  }
  ha::logError("%s Server: %s hung while waiting for %s.", tag, identifier().c_str(), what);
}

void VLNCommandServerConnection::stopServer() {
  // Capped so that a client's huge idle limit still makes a representable deadline.
  constexpr double kLongestStopDeadline = 1e9;  // seconds, about 31 years
  const double limit = std::clamp<double>(clientDeathTimeout(), kMinimumStopDeadline, kLongestStopDeadline);
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  const auto caller = std::this_thread::get_id();

  if (startedAsListener_.load()) {
    listenerThreadShouldAcceptConnections_ = false;
    {
      ha::MutexLock g(registryMonitor_);
      registryClosed_ = true;
    }
    tellAllCommandThreadsToStop();
    abortIdleReads();
    // The wait is for the threads to leave, not for the registry to empty: while this
    // listener is being destroyed they cannot reach it to unregister, and after leaving
    // they no longer call the delegate, which the owner may then destroy.
    const auto allLeft = [this] { return liveSessionThreadCount()->live.load() == 0; };
    if (!waitForStop(deadline, allLeft)) {
      handleStopTimeout("[1]", "all command threads to stop");
      std::vector<std::shared_ptr<VLNCommandServerConnection>> abandoned;
      {
        ha::MutexLock g(registryMonitor_);
        abandoned.swap(commandThreadConnections_);
        // The abandoned threads keep the old count; later stops wait for none of them.
        liveSessionThreads_ = std::make_shared<SessionThreadCount>();
      }
      commandThreadRunning_ = false;
    }
    tellListenerThreadToStop();
    // On the listener thread itself (its pass released the last owner) there is nothing to
    // wait for: the thread leaves as soon as this returns.
    if (listenerThreadID_.load() != caller && !waitForStop(deadline, [this] { return listenerThreadExited(); })) {
      handleStopTimeout("[1]", "listener to stop");
      listenerThreadRunning_ = false;
    }
    return;
  }
  if (role() == ha::kRoleServer || commandThreadRunning_.load()) {
    tellCommandThreadToStop();
    // A session's own thread ends after the request it serves.
    if (commandThreadID_.load() == caller) return;
    if (!waitForStop(deadline, [this] { return !isCommandThreadRunning(); })) {
      handleStopTimeout("[2]", "all command threads to stop");
    }
  }
}

// --- Helpers

namespace ha::server {

SocketStatus sharedOwner(VLNCommandServerConnection& server) {
  if (!server.weak_from_this().expired()) return {};
  return SocketStatus::failed(kDarwinEINVAL, "A command server must be owned by a shared pointer");
}

CaughtException describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    CaughtException caught{status == 0 && name ? name : typeid(e).name(), e.what()};
    std::free(name);
    return caught;
  } catch (...) {
    return {"unknown exception", ""};
  }
}

}  // namespace ha::server
