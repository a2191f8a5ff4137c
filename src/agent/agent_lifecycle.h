#pragma once
// The agent's lifecycle: it reads the settings, starts the command server on the configured
// port and publishes it, keeps the port file, refreshes the listener's addresses every 15 s,
// watches the IPv4 configuration and the clock, and shuts everything down in order: on a
// signal, on a network change (bounce: the process exits and its supervisor starts it again)
// or before the agent goes. It also keeps the settings every session's file manager starts
// with and the snapshot tracker they share.
//
// Ownership: the agent (halvo_agent.h) makes this object after its status queue and session
// books, reads the settings through it, makes the parts that read them (router, network
// services, login) and hands those to start(). This object owns the settings (preference
// domain, preferences, tunables, support folder), the server, the publisher, the timers, the
// watches and the default-folder check; it borrows the status queue, the session books and
// the parts of start(), which the agent keeps alive until stop() has returned.
// Everything but the command server's delegate calls and the status writer's summaries runs
// on the main run loop's thread. stop() ends the watches, the default-folder check and the
// address refresh, so that none of their callbacks finds a part gone; a bounce's own timers
// are left running, as the bounce ends the process.
//
// Locks: the agent lock (agent_lock.h) guards the start-up state (server, publisher, times,
// the default user folder) against the status writer and the logins; it is let go while
// the server stops (command threads end through the session books, which take it) and while
// the status queue drains. The log file's mutex is a leaf (taken under the agent lock by
// the address refresh).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_lock.h"
#include "agent/ipv4_bounce_rule.h"
#include "agent/preferences.h"
#include "agent/public_tunables.h"
#include "agent/recent_error_codes.h"
#include "base/mutex.h"
#include "platform/run_loop.h"

class VLNCommandServerConnection;
class VLNCommandServerConnectionDelegateProtocol;
class VLNServicePublisher;
class VLSnapshotTracker;

namespace ha {

class AgentLogin;
class AgentNetworkServices;
class AgentStatusQueue;
class Bundle;
class ClockWatch;
class DefaultUserPathCheck;
class FileManagerSettings;
class Ipv4Watch;
class PreferenceDomain;
class RequestRouter;
class SessionBooks;
struct RunningSummarySnapshot;

// Settings of the command server that never change.
inline constexpr const char* kAgentSocketUsageContext = "halvoagent";
inline constexpr float kPreLoginClientDeathTimeout = 5.0f;
inline constexpr float kAgentListenerFrequency = 5.0f;
inline constexpr uint32_t kPreLoginMaxRequestDataSize = 1000;
inline constexpr double kAddressRefreshSeconds = 15.0;
inline constexpr double kLogReopenSeconds = 30.0;
inline constexpr double kBounceSettleSeconds = 5.0;
inline constexpr double kBounceRetrySeconds = 1.0;
inline constexpr const char* kAgentProgramName = "HalvoAgentRemote";
inline constexpr const char* kConsoleLogFileName = "HalvoAgent-Console.log";

class AgentLifecycle {
 public:
  // The agent's parts the running server needs: its delegate, the TLS keys, the network
  // services and the login.
  struct Parts {
    VLNCommandServerConnectionDelegateProtocol& delegate;
    RequestRouter& router;
    AgentNetworkServices& network;
    AgentLogin& login;
  };

  AgentLifecycle(Bundle& bundle, AgentStatusQueue& status, SessionBooks& books, bool consoleLogOnStderr);
  ~AgentLifecycle();
  AgentLifecycle(const AgentLifecycle&) = delete;
  AgentLifecycle& operator=(const AgentLifecycle&) = delete;

  // The console log reopened (on stderr for foreground runs it stays there).
  void establishLogFile();
  // The first half of the start: the log, the support folder, the preferences and tunables.
  void readSettings(std::optional<std::string> approvedAppPath, std::optional<std::string> clientID);
  // The second half: the watches, the file-manager settings, the change journals, the
  // credentials, then the server. runningServer() is null afterwards when it could not
  // listen and publish; the abnormal-exit notification has then been posted.
  void start(Parts parts);
  bool startup();
  // Orderly stop; later calls do nothing. `wait`: a server that does not stop in time
  // ends the process (status 60) and router work is waited for.
  void shutdownWithWait(bool wait);
  // The watches and the default-folder check stopped, then the orderly stop: before the
  // parts of start() go.
  void stop();
  // Orderly stop, then the process ends through SIGTERM so that its supervisor restarts it.
  void bounce();
  void refreshIPAddresses();
  // The IPv4 watch's callback.
  void ipv4StateDidChange(const std::optional<std::string>& description);
  // The clock watch's callback; the process forgets its cached time zone.
  void systemClockOrTimeZoneDidChange();

  // Seconds since 2001 of the newest crash report of the agent, or nothing.
  std::optional<double> lastCrashLogDate() const;
  const std::string& supportFolder() const { return supportFolder_; }
  PreferenceDomain& preferenceDomain() { return *domain_; }
  Preferences& preferences() { return *preferences_; }
  const PublicTunables& tunables() const { return tunables_; }
  std::shared_ptr<VLNCommandServerConnection> runningServer() const { return runningServer_; }

  // Under the agent lock, while runningServer() is set: the server's part of the running
  // summary.
  void fillServerSummary(RunningSummarySnapshot& snapshot);
  // Under the agent lock: what each session's file manager starts with.
  void sessionSettingsInto(FileManagerSettings& settings) const;
  void queueStatusWrite();

 private:
  void applyFileManagerSettings();
  // The directory-service, volume-list and default-folder settings, for the shared file
  // manager and for each session's file manager alike.
  void fileManagerSettingsInto(FileManagerSettings& settings) const;
  void startClockWatch();
  // The change journal of every mounted volume, and of those mounted later.
  void startChangeJournals();
  void configureCommonServer();
  void preloadUsersAndGroups();
  void checkForCrashOrAbnormalStart(bool portFileWasLeftOver);
  void recordRecentError(RecentError error);
  void startIpv4Watch();
  void postPortInUse();
  std::string preferenceAgentName();
  void reopenLogFile() REQUIRES(logfileRefreshLock_);

  Bundle& bundle_;
  AgentStatusQueue& status_;
  SessionBooks& books_;
  const bool consoleLogOnStderr_;
  std::optional<Parts> parts_;  // from start()

  std::string supportFolder_;
  std::unique_ptr<PreferenceDomain> domain_;
  std::unique_ptr<Preferences> preferences_;
  PublicTunables tunables_;

  std::optional<std::string> approvedAppPath_;
  std::optional<std::string> clientInstanceID_;

  std::shared_ptr<VLNCommandServerConnection> runningServer_;
  std::unique_ptr<VLNServicePublisher> publishedService_;
  RunLoop::TimerId ipRefreshTimer_ = 0;
  std::optional<double> startTime_;      // seconds since 2001
  std::optional<double> lastCrashTime_;  // seconds since 2001
  bool abnormalStartup_ = false;

  // File-manager settings handed to sessions.
  bool directoryServiceAware_ = false;
  std::optional<std::vector<std::string>> directoryServiceDomains_;
  std::optional<std::vector<std::string>> additionalVolumeWhitelist_;
  std::string defaultUserPath_ = kStandardUserPath;
  std::unique_ptr<DefaultUserPathCheck> defaultUserPathCheck_;

  std::shared_ptr<VLSnapshotTracker> globalSnapshotTracker_;

  std::unique_ptr<ClockWatch> clockWatch_;

  std::unique_ptr<Ipv4Watch> ipv4Watch_;
  Ipv4RecordedState ipv4State_;
  bool bounceInProgress_ = false;
  bool shutDown_ = false;

  // A leaf: command threads reopen the log as their sessions start and stop, the address
  // refresh when it is due.
  Mutex logfileRefreshLock_ ACQUIRED_AFTER(agentLock);
  std::optional<double> lastLogfileRefresh_ GUARDED_BY(logfileRefreshLock_);  // steady seconds
};

}  // namespace ha
