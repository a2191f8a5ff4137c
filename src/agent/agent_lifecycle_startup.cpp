// Start-up: the server on the configured port, its publication, the port file and the
// crash and abnormal-start checks.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "agent/agent_lifecycle.h"
#include "agent/agent_lock.h"
#include "agent/agent_login.h"
#include "agent/agent_network_services.h"
#include "agent/agent_status_queue.h"
#include "agent/port_file.h"
#include "agent/publishable_server.h"
#include "agent/request_router.h"
#include "agent/settings/agent_name.h"
#include "base/console_log.h"
#include "filemanager/snapshot_tracker.h"
#include "frontend/core_file_manager.h"
#include "net/bonjour_service_publisher.h"
#include "net/command_server_connection.h"
#include "net/loopback_only.h"
#include "platform/bundle.h"
#include "platform/crash_reports.h"
#include "platform/distributed_notifications.h"
#include "platform/ipv4_watch.h"
#include "platform/machine_specific.h"

namespace {

// Puts the current time on the 2001 time base that startTime_ and lastCrashTime_ use. The constant
// is the 11323 days from 1970 to 2001 times 86400, so a Unix time of 978307260 gives 60.
double secondsSince2001() {
  constexpr double kUnixTo2001 = 978307200.0;
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - kUnixTo2001;
}

// A crash less than this much after the reported one is the reported one.
constexpr double kSameCrashSeconds = 1.0;

}  // namespace

namespace ha {

// Asks for the computer name and the IPv4 addresses afresh on each call, so the published name
// follows what the machine reports when startup() runs.
std::string AgentLifecycle::preferenceAgentName() {
  return preferences_->preferenceAgentName(VLBMachineSpecific::computerName(), ha::hostIPv4Addresses());
}

std::optional<double> AgentLifecycle::lastCrashLogDate() const {
  return ha::newestCrashReportDate(ha::kAgentProgramName, ha::crashReportsFolder());
}

// Needs runningServer_ and parts_ set, and must run before the server listens, so that the first
// connection already meets these limits. The timeout and the request size are the tight ones for
// clients not yet logged in; AgentLogin::setUpSessionAfterLogin() widens them on the single
// connection once its login is accepted.
void AgentLifecycle::configureCommonServer() {
  VLNCommandServerConnection& s = *runningServer_;
  s.setAllowMultipleConnections(true);
  s.setSocketUsageContext(ha::kAgentSocketUsageContext);
  s.setRequireAuthentication(true);
  s.setClientDeathTimeout(ha::kPreLoginClientDeathTimeout);
  s.setListenerFrequency(ha::kAgentListenerFrequency);
  s.setMaxDatagramReadDataSize(ha::kPreLoginMaxRequestDataSize);
  s.setSentCreatorCode(ha::FourCC("QXSV"));
  s.setSentTypeCode(ha::FourCC("RESP"));
  s.setDelegate(&parts_->delegate);
  s.setLargeSocketBuffers(tunables_.largeCommWindow);
  ha::PreLoginLimits limits;
  limits.perSource = tunables_.preLoginMaxPerSource;
  limits.total = tunables_.preLoginMaxTotal;
  limits.lifetime = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(tunables_.preLoginLifetime));
  s.setPreLoginLimits(limits);
  // Room in the kernel's queue for every connection the limits admit: a short queue that a
  // flood fills makes the system drop a newcomer's first packets, which costs it seconds.
  s.setPendingConnectionLimit(int(std::min<uint32_t>(limits.total, SOMAXCONN)));
}

// The first login then finds the users and groups read already: reading a large directory
// may take a while.
void AgentLifecycle::preloadUsersAndGroups() {
  try {
    // The thread is detached and captures nothing, so it may outlive this object. It needs its own
    // handler inside, because an exception leaving a thread's function ends the process; the outer
    // one only covers a thread that could not be created.
    std::thread([] {
      ha::setCurrentThreadName("users and groups");
      try {
        VLCoreFileManager::refreshLocalUsersAndGroups();
      } catch (const std::exception& e) {
        ha::logError("Exception raised: %s (%s) -- Occured while reading users and groups.", "std::exception", e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    ha::logError("Could not start the thread that reads users and groups: %s", e.what());
  }
}

// Returns true only when the server both listens and is published. On failure both objects are
// gone again, while the refresh timer stays armed; refreshIPAddresses() checks for a null server.
bool AgentLifecycle::startup() {
  startTime_.reset();
  lastCrashTime_.reset();
  abnormalStartup_ = false;

  // Must be read before the port file is cleared below, which wipes the evidence. An orderly
  // shutdown writes 0, so another value here means that an earlier run did not get that far or
  // could not remove the file.
  bool portFileWasLeftOver = ha::readPortNumberSemaphore(supportFolder_) != 0;
  status_.sink().loadRecentLists();
  if (!ha::writePortNumberSemaphore(supportFolder_, 0)) ha::logError("Cannot remove the port file left over");
  preferences_->preferenceAgentID();

  bool ok = false;
  uint16_t port = preferences_->preferencePort();
  if (!runningServer_) runningServer_ = std::make_shared<VLNCommandServerConnection>();
  publishedService_ = VLNBonjourServicePublisher::initWithName(preferenceAgentName());
  if (!publishedService_) {
    ha::logError("Could not instantiate service publisher object.");
  } else {
    configureCommonServer();
    runningServer_->setAllowsReclaimedSessions(true);
    runningServer_->setRequireEncryption(preferences_->preferenceRequireSecureConnections());
    runningServer_->setAllowsUnencryptedLogin(preferences_->preferenceBackwardsCompatibleSecurity());
    // Fetching the seed also notes the credentials' generation, so listenerConnection() reseeds
    // only after the stored login has changed.
    runningServer_->seedCipherWithString(parts_->login.payloadCipherSeed());
    const auto listening = runningServer_->startServerOnPort(port);
    // When listening fails, publishing is not tried and the listen error is carried over, so one
    // check and one log line serve both steps.
    const auto published = listening ? publishedService_->startPublishingForConnection(
                                           std::make_shared<ha::PublishableCommandServer>(runningServer_))
                                     : listening;
    if (!published)
      ha::logError("Cannot serve on port %u: %d %s", unsigned(port), published.code(), published.why().c_str());
    ok = published.ok();
  }

  if (ok) {
    // Local clients find the agent by this file; the agent serves without it all the same.
    if (!ha::writePortNumberSemaphore(supportFolder_, runningServer_->port()))
      ha::logError("Cannot write the port file");
    startTime_ = secondsSince2001();
    abnormalStartup_ = portFileWasLeftOver;
    // Set before the check below, which reads it.
    lastCrashTime_ = lastCrashLogDate();
    checkForCrashOrAbnormalStart(portFileWasLeftOver);
    ha::logf("Listening on port %d.", int(runningServer_->port()));
    if (ha::tcpListenersOnLoopbackOnly()) ha::logf("Only this machine can connect: the agent listens on 127.0.0.1 alone.");
    parts_->network.start(runningServer_->port());
    preloadUsersAndGroups();
    // Keys are made ahead from now on, so the first TLS upgrade does not wait for one.
    parts_->router.prepareTlsKeys(preferences_->preferenceEncryptionStrength());
  }

  queueStatusWrite();
  // Repeats until shutdownWithWait() cancels it through this id; the callback uses this object, so
  // the timer must not outlast it.
  ipRefreshTimer_ =
      ha::RunLoop::main().scheduleTimer(ha::kAddressRefreshSeconds, true, [this] { refreshIPAddresses(); });

  if (!ok) {
    if (runningServer_) {
      // Without this, a server that is slow to stop would end the process before the caller could
      // learn of the failure. The stop itself runs without the agent lock, which ending command
      // threads need.
      runningServer_->setExitsOnStopServerTimeout(false);
      runningServer_->stopServer();
    }
    {
      AgentLockHold hold;  // the status writer may be building a summary from these
      runningServer_.reset();
      publishedService_.reset();
    }
    ha::logError("Socket could not be established on port, %d.  It is possible that the port is already in use.",
                 int(port));
  }
  return ok;
}

// Records at most one error per start, a new crash taking precedence over a leftover port file.
// With 1000.0 already reported, a crash at 1000.4 or at 990 counts as known, and one at 1001.0 is
// new. A known crash still falls through to the port file check.
void AgentLifecycle::checkForCrashOrAbnormalStart(bool portFileWasLeftOver) {
  if (lastCrashTime_) {
    auto reported = preferences_->lastCrashReportedDate();
    bool alreadyReported = reported && *lastCrashTime_ - *reported < kSameCrashSeconds;
    if (!alreadyReported) {
      recordRecentError(ha::RecentError::AgentCrashed);
      // Remembered so that the next start does not report the same crash again.
      preferences_->setLastCrashReportedDate(*lastCrashTime_);
      return;
    }
  }
  if (portFileWasLeftOver) recordRecentError(ha::RecentError::AbnormalStartup);
}

void AgentLifecycle::postPortInUse() {
  // The port comes from the preferences, since a failed startup() has already dropped the server.
  std::string text = ha::fillPlaceholders(bundle_.localizedString("PORT_IN_USE_ERROR"),
                                          {std::to_string(preferences_->preferencePort())});
  ha::DistributedNotificationCenter::shared().post(ha::kNotificationAbnormalExit, {{"errorString", text}});
}

void AgentLifecycle::startIpv4Watch() {
  // The baseline has to be in place before the watch starts, because ipv4StateDidChange() judges
  // each change against it. With no address yet, recorded stays false.
  ipv4State_.description = ha::currentGlobalIPv4Description();
  ipv4State_.recorded = ipv4State_.description.has_value();
  ipv4Watch_ = std::make_unique<ha::Ipv4Watch>();
  if (!ipv4Watch_->start(ha::RunLoop::main(), [this](const std::optional<std::string>& d) { ipv4StateDidChange(d); })) {
    ha::logError("Could not watch the IPv4 configuration; network changes will not restart the agent.");
    ipv4Watch_.reset();
  }
}

}  // namespace ha
