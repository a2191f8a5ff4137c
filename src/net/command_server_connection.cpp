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

VLNCommandServerConnection::VLNCommandServerConnection()
    : listener_(std::make_unique<ha::CommandListener>(*this)) {
  setSentCreatorCode(ha::kServerCreatorCode);
  setSentTypeCode(ha::kReplyTypeCode);
}

VLNCommandServerConnection::VLNCommandServerConnection(const VLNCommandServerConnection& source)
    : VLNDatagramConnection(source),
      ha::CommandServerSettings(source),
      std::enable_shared_from_this<VLNCommandServerConnection>() {
  serverDelegate_ = dynamic_cast<VLNCommandServerConnectionDelegateProtocol*>(delegate());
  auto sourceCipher = source.cipher();
  cipherSeeded_ = sourceCipher != nullptr;
  cipher_ = std::move(sourceCipher);
}

VLNCommandServerConnection::~VLNCommandServerConnection() {
  stopServer();
  if (listener_) listener_->finish();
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
  if (listener_) listener_->setPreLoginLimits(std::move(limits));
}

std::shared_ptr<ha::PreLoginAdmission> VLNCommandServerConnection::preLoginAdmission() const {
  return listener_ ? listener_->preLoginAdmission() : nullptr;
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

VLNCommandServerConnection::ReclaimRecord VLNCommandServerConnection::reclaimRecord() const {
  ha::MutexLock g(sessionMonitor_);
  return reclaimRecord_;
}

// --- Registry

int VLNCommandServerConnection::commandThreadCount() const {
  if (listener_ && listener_->started()) return listener_->sessionCount();
  return commandThreadRunning_.load() ? 1 : 0;
}

std::vector<std::shared_ptr<VLNCommandServerConnection>> VLNCommandServerConnection::commandThreadConnections() const {
  if (!listener_) return {};
  return listener_->sessions();
}

void VLNCommandServerConnection::tellAllCommandThreadsToStop() {
  if (listener_) listener_->tellAllSessionsToStop();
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

// --- Start

bool VLNCommandServerConnection::startServerOnPort(uint16_t port) {
  if (!ha::server::sharedOwner(*this)) return false;
  return startServer(startListeningOnPort(port));
}

bool VLNCommandServerConnection::startServerOnPortInRange(uint16_t first, uint16_t count) {
  if (!ha::server::sharedOwner(*this)) return false;
  return startServer(startListeningOnPortInRange(first, count));
}

bool VLNCommandServerConnection::startServerOnDomainSocketAtPath(const std::string& path) {
  if (!ha::server::sharedOwner(*this)) return false;
  const bool listening = startListeningOnDomainSocketAtPath(path);
  // Reclaim over a local socket is refused, whichever was set first.
  if (listening) allowsReclaimedSessions_.store(false);
  return startServer(listening);
}

// --- Stop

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

  if (listener_ && listener_->started()) {
    listener_->stop(deadline);
    return;
  }
  if (role() == ha::kRoleServer || commandThreadRunning_.load()) {
    tellCommandThreadToStop();
    // A session's own thread ends after the request it serves.
    if (commandThreadID_.load() == caller) return;
    if (!ha::server::waitForStop(deadline, [this] { return !isCommandThreadRunning(); })) {
      handleStopTimeout("[2]", "all command threads to stop");
    }
  }
}

// --- Helpers

namespace ha::server {

bool sharedOwner(VLNCommandServerConnection& server) {
  if (!server.weak_from_this().expired()) return true;
  server.setLastErrorCode(kDarwinEINVAL, "A command server must be owned by a shared pointer");
  return false;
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
