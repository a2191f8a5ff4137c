// Shutdown, bounce on a network change, and the 15-second refresh.
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "agent/agent_lifecycle.h"
#include "agent/agent_lock.h"
#include "agent/agent_login.h"
#include "agent/agent_network_services.h"
#include "agent/agent_status_queue.h"
#include "agent/port_file.h"
#include "agent/session_books.h"
#include "base/console_log.h"
#include "base/kept_memory.h"
#include "filemanager/snapshot_tracker.h"
#include "net/command_server_connection.h"
#include "net/service_publisher.h"

namespace ha {

void AgentLifecycle::shutdownWithWait(bool wait) {
  AgentLockHold hold;
  if (shutDown_) return;
  shutDown_ = true;
  if (ipRefreshTimer_) ha::RunLoop::main().cancelTimer(ipRefreshTimer_);
  ipRefreshTimer_ = 0;
  // A port file left behind makes the next start report an abnormal end: worth a line.
  if (!ha::writePortNumberSemaphore(supportFolder_, 0)) ha::logError("Cannot remove the port file");
  if (publishedService_) {
    ha::logMessage("Stopping publisher...");
    publishedService_->stopPublishing();
    publishedService_.reset();
  }
  if (runningServer_) {
    ha::logMessage("Shutting down server...");
    if (!wait) runningServer_->setExitsOnStopServerTimeout(false);
    // Refused logins waiting out their back-offs would hold their threads past the deadline.
    if (parts_) parts_->login.stopWaiting();
    // Command threads end through the session books, which take the agent lock: let it go
    // while waiting for them.
    auto server = runningServer_;
    hold.unlock();
    server->stopServer();
    hold.lock();
    runningServer_.reset();
  }
  startTime_.reset();
  lastCrashTime_.reset();
  // The status writer takes the agent lock to build a summary, and the router's answer
  // may take a while: wait for both without the lock (shutDown_ keeps a second shutdown
  // out meanwhile).
  hold.unlock();
  status_.drain();
  queueStatusWrite();  // the server is gone: the not-running form
  status_.drain();
  if (parts_) parts_->network.stop(wait);
  hold.lock();
  if (globalSnapshotTracker_) globalSnapshotTracker_->destroyAllSnapshots();
  hold.unlock();
  ha::logMessage("Shutdown complete!");
}

void AgentLifecycle::bounce() {
  ha::logMessage("Requesting bounce...");
  bool listening = runningServer_ && runningServer_->role() == ha::kRoleListener;
  if (bounceInProgress_ || !listening) {
    ha::logError("... bounce denied.  bounceInProgress: %d   listenerThreadRunning: %d", int(bounceInProgress_),
                 int(listening));
    return;
  }
  if (parts_->network.dynamicDNSUpdateInProgress()) {
    ha::logMessage("DDNS update in progress, bounce is being rescheduled...");
    ha::RunLoop::main().scheduleTimer(ha::kBounceRetrySeconds, false, [this] { bounce(); });
    ha::logMessage("Stopping all command threads while waiting for bounce....");
    runningServer_->tellAllCommandThreadsToStop();
    return;
  }
  bounceInProgress_ = true;
  establishLogFile();
  shutdownWithWait(true);
  // The loop keeps turning while the network settles; then the exit signal ends the
  // process (it is blocked in this thread, so it goes to the process).
  ha::RunLoop::main().scheduleTimer(ha::kBounceSettleSeconds, false, [] {
    ha::logMessage("Restarting server...");
    ::kill(::getpid(), SIGTERM);
  });
}

void AgentLifecycle::ipv4StateDidChange(const std::optional<std::string>& description) {
  if (parts_) parts_->login.machineFactsMayHaveChanged();
  bool halted = publishedService_ && publishedService_->wasHalted();
  if (ha::ipv4ChangeNeedsBounce(ipv4State_, description, halted)) {
    ha::logMessage("Network configuration change detected.");
    bounce();
  } else {
    ha::logMessage("Network change: no restart needed.");
  }
}

void AgentLifecycle::refreshIPAddresses() {
  // Memory kept for reuse (payload buffers, list blocks, reply tables) that nothing took for a
  // whole period goes back to the system (freed with no lock held).
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(ha::kAddressRefreshSeconds));
  ha::releaseKeptMemory(period);
  AgentLockHold hold;
  double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  {
    // Command threads write the time as their sessions start and stop.
    MutexLock g(logfileRefreshLock_);
    if (lastLogfileRefresh_ && now - *lastLogfileRefresh_ >= ha::kLogReopenSeconds) reopenLogFile();
  }
  if (runningServer_) {
    auto primary = runningServer_->localPrimaryAddressString();
    auto addresses = runningServer_->localIPAddresses();
    runningServer_->refreshListenerIPInfo();
    bool primaryChanged = primary && primary != runningServer_->localPrimaryAddressString();
    if (primaryChanged || addresses != runningServer_->localIPAddresses()) queueStatusWrite();
    // Snapshots outlive the last session by one period at most; an open session may use them.
    if (globalSnapshotTracker_ && !books_.anySessionListed()) globalSnapshotTracker_->destroyAllSnapshots();
  }
}

}  // namespace ha
