#pragma once
// HalvoAgent: the agent daemon's one object. It reads the settings, starts the command
// server on the configured port and publishes it, keeps the port file, refreshes the
// listener's addresses every 15 s, and shuts everything down in order: on a signal, on a
// network change (bounce: the process exits and its supervisor starts it again) or when
// it is destroyed. Everything but the command server's delegate calls runs on the main
// run loop's thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_status_sink.h"
#include "agent/credentials.h"
#include "agent/logged_in_sleep_guard.h"
#include "agent/login_checker.h"
#include "agent/session_duration_ring.h"
#include "agent/session_registry.h"
#include "agent/ipv4_bounce_rule.h"
#include "agent/preferences.h"
#include "agent/public_tunables.h"
#include "agent/tls_key_pool.h"
#include "base/operation_queue.h"
#include "net/command_server_connection.h"
#include "platform/run_loop.h"

class VLNServicePublisher;
class VLSnapshotTracker;
class VLCoreFileManager;
namespace ha {
class FileManagerSettings;
}

namespace ha {
struct RunningSummarySnapshot;
class Bundle;
class ClockWatch;
class DefaultUserPathCheck;
class Ipv4Watch;
class PreferenceDomain;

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
}  // namespace ha

class HalvoAgent : public VLNCommandServerConnectionDelegateProtocol {
 public:
  struct Options {
    bool consoleLogOnStderr = false;                  // foreground runs keep the log on stderr
    std::unique_ptr<ha::AgentStatusSink> statusSink;  // null: records nothing
    ha::LoginChecker::Sleeper loginBackoffSleeper;    // null: the thread sleeps
    ha::LoginChecker::Now loginBackoffClock;          // null: the steady clock
    // How long the machine stays kept from idle sleep after the last session ended.
    double sleepReleaseDelaySeconds = ha::LoggedInSleepGuard::kReleaseDelaySeconds;
  };

  // Builds the agent and starts it. Null when it could not listen and publish; the
  // abnormal-exit notification has then been posted.
  static std::unique_ptr<HalvoAgent> initWithApprovedApplication(std::optional<std::string> approvedAppPath,
                                                                 std::optional<std::string> clientID, Options options);
  ~HalvoAgent() override;
  HalvoAgent(const HalvoAgent&) = delete;
  HalvoAgent& operator=(const HalvoAgent&) = delete;

  void establishLogFile();
  bool startup();
  // Orderly stop; later calls do nothing. `wait`: a server that does not stop in time
  // ends the process (status 60) and router work is waited for.
  void shutdownWithWait(bool wait);
  // Orderly stop, then the process ends through SIGTERM so that its supervisor restarts it.
  void bounce();
  void refreshIPAddresses();
  // The IPv4 watch's callback.
  void ipv4StateDidChange(const std::optional<std::string>& description);
  // --- Clock: the clock watch's callback; the process forgets its cached time zone.
  void systemClockOrTimeZoneDidChange();

  // Seconds since 2001 of the newest crash report of the agent, or nothing.
  std::optional<double> lastCrashLogDate() const;
  const std::string& supportFolder() const { return supportFolder_; }
  VLNServicePublisher* publishedService() const { return publishedService_.get(); }
  std::shared_ptr<VLNCommandServerConnection> runningServer() const { return runningServer_; }

  // --- Session books (halvo_agent_sessions.cpp, halvo_agent_login.cpp). Lock order:
  // agent lock, then the agent object mutex (sessionObjectsMutex_), then a session's
  // linkMutex, then the registry's mutex (session_registry.h says who reads which field).
  // The login lock of the LoginChecker comes before all of them and is never taken while
  // one of them is held.
  // The running sessions' records.
  ha::SessionRegistry& sessions() { return sessions_; }
  // Refreshes the record of every active session (under the agent lock).
  void refreshAllConnectionInfo();
  // Copies the session counters, byte totals, duration ring and live records.
  void fillSessionSummary(ha::RunningSummarySnapshot& snapshot);
  // Pools: `child` joins the pool of `parent` and shares its file manager. A parent that
  // is itself a pool child stands for its own parent. False (nothing changed) when the two
  // are one connection, the parent's session has ended or never logged in (it has no file
  // manager to share), or the child already belongs to a pool (as child or as parent with
  // children).
  bool addSessionOnConnection(VLNCommandServerConnection* child, VLNCommandServerConnection* parent);
  // The child leaves; its commands and bytes are folded into the parent's counters.
  void removeChildSessionOnConnection(VLNCommandServerConnection* child, VLNCommandServerConnection* parent);
  // Creates or refreshes the session record of a running session (nothing for another).
  void updateConnectionInfo(VLNCommandServerConnection* connection);
  // Retires the record; an ended, logged-in session goes to the recent-sessions list.
  void removeConnectionInfo(VLNCommandServerConnection* connection);
  // The running session with this GUID, or null.
  std::shared_ptr<VLNCommandServerConnection> sessionWithID(const std::string& guid);
  // Tells that session's command thread to stop; unknown identifiers are ignored.
  void terminateSessionWithID(const std::string& guid);
  // Sessions started since start-up (the latest session number).
  uint32_t sessionCounter() const;
  // The session's front end: null before login, after a reclaim and once the session stopped.
  std::shared_ptr<VLCoreFileManager> sessionFileManager(const VLNCommandServerConnection& connection) const;
  // The pool parent of a pool child, else null.
  std::shared_ptr<VLNCommandServerConnection> sessionPoolParent(const VLNCommandServerConnection& connection) const;
  // The largest request or reply payload of a logged-in session.
  uint32_t commandBufferSize() const;
  // The agent lock, one recursive mutex for the whole process and never destroyed, is taken
  // only through this: it holds the lock for its scope, so that an exception cannot leave it
  // held. unlock() lets it go for a wait in the middle of the scope; lock() takes it again.
  class AgentLockHold {
   public:
    AgentLockHold() { lockThread(); }
    ~AgentLockHold() {
      if (held_) unlockThread();
    }
    AgentLockHold(const AgentLockHold&) = delete;
    AgentLockHold& operator=(const AgentLockHold&) = delete;
    void unlock() {
      unlockThread();
      held_ = false;
    }
    void lock() {
      lockThread();
      held_ = true;
    }

   private:
    bool held_ = true;
  };

  // Delegate operations of the session books.
  std::optional<bool> authenticateUser(const std::string& user, const std::string& password,
                                       VLNCommandServerConnection* connection) override;
  bool deAuthenticateSessionOnConnection(VLNCommandServerConnection* connection) override;
  void listenerConnection(VLNCommandServerConnection* listener, VLNCommandServerConnection* accepted) override;
  void commandSessionIsStartingOnConnection(VLNCommandServerConnection* connection) override;
  void commandSessionIsStoppingOnConnection(VLNCommandServerConnection* connection) override;
  std::optional<bool> reclaimSessionOnConnection(VLNCommandServerConnection* oldConnection,
                                                 VLNCommandServerConnection* newConnection) override;
  // A closing socket forgets its byte totals: a session keeps them for its books.
  void willCloseConnection(VLNSocketConnection* connection) override;
  // --- Network services (halvo_agent_network.cpp): the router's external address and
  // port and the dynamic-DNS name, for the summary.
  void fillNetworkSummary(ha::RunningSummarySnapshot& snapshot);
  // --- Status files (halvo_agent_status.cpp).
  // The agent's state for the running summary, copied under the agent lock; nothing once
  // the command server is gone.
  std::optional<ha::RunningSummarySnapshot> runningSummarySnapshot();
  // Hands the status sink the support folder and the calls above; before startup().
  void attachStatusSink();

  // --- Command server delegate.
  // --- Requests (halvo_agent_commands.cpp, halvo_agent_tls.cpp): the header and format
  // gates, the commands the agent answers itself, the capability record, the hand-over of
  // file commands to the session's front end, and the TLS upgrade.
  bool validateDatagramHeaderReceivedByConnection(VLNCommandServerConnection* connection) override;
  // Before login only "sSSL" (the login itself may then travel inside TLS).
  bool allowNonAuthenticatedCommand(uint32_t code) override;
  ha::Value introspectionRecordForConnection(VLNCommandServerConnection* connection) override;
  // After each reply: the front end's post-processing, then the TLS handshake of an
  // upgrade that the reply announced. Runs under the connection's thread lock, so it
  // never takes the agent lock (that order is agent lock first).
  void sentDatagramOnConnection(VLNDatagramConnection* connection) override;
  // The method indexes an upgrade may ask for under the current settings.
  bool isSSLMethodAllowed(int methodIndex);

 private:
  static void lockThread();  // through AgentLockHold only
  static void unlockThread();

  struct RequestError {
    int32_t& code;
    std::optional<std::string>& description;
    void set(int32_t c, const char* text) {
      code = c;
      description = text;
    }
  };
  using RequestHandler = ha::Value (HalvoAgent::*)(const ha::Value& arguments, VLNCommandServerConnection& connection,
                                                   RequestError& error);
  struct RequestRow {
    uint32_t code;
    RequestHandler handler;
  };
  static const RequestRow kRequests[];
  ha::Value unknownCommand(const ha::Value& arguments, VLNCommandServerConnection& connection, RequestError& error);
  ha::Value joinPool(const ha::Value& arguments, VLNCommandServerConnection& connection, RequestError& error);
  ha::Value poolIdentifier(const ha::Value& arguments, VLNCommandServerConnection& connection, RequestError& error);
  ha::Value runningSummaryRequest(const ha::Value& arguments, VLNCommandServerConnection& connection,
                                  RequestError& error);
  ha::Value killSession(const ha::Value& arguments, VLNCommandServerConnection& connection, RequestError& error);
  ha::Value setClientTimeout(const ha::Value& arguments, VLNCommandServerConnection& connection, RequestError& error);
  ha::Value setIOPolicy(const ha::Value& arguments, VLNCommandServerConnection& connection, RequestError& error);
  ha::Value setClientInfo(const ha::Value& arguments, VLNCommandServerConnection& connection, RequestError& error);
  ha::Value startTLS(const ha::Value& arguments, VLNCommandServerConnection& connection, RequestError& error);
  // Every other code: the session's front end.
  ha::Value fileCommand(uint32_t code, const ha::Value& arguments, VLNCommandServerConnection& connection,
                        RequestError& error);
  // The TLS step of the post-send hook.
  void attachPendingSecurityDelegate(VLNCommandServerConnection& connection, ha::Session& session);
  // The one key generator of the upgrades, started at the first.
  ha::TlsKeyPool& tlsKeyPool(int strength);
  std::mutex tlsKeyPoolMutex_;
  std::unique_ptr<ha::TlsKeyPool> tlsKeyPool_;

 public:
  ha::Value executeCommand(uint32_t code, const ha::Value& arguments, VLNCommandServerConnection* connection,
                           int32_t& errorCode, std::optional<std::string>& errorDescription) override;

 private:
  explicit HalvoAgent(Options options);
  void initialize(std::optional<std::string> approvedAppPath, std::optional<std::string> clientID);
  void applyFileManagerSettings();
  // The directory-service, volume-list and default-folder settings, for the shared file
  // manager and for each session's file manager alike.
  void fileManagerSettingsInto(ha::FileManagerSettings& settings) const;
  void startClockWatch();
  // The change journal of every mounted volume, and of those mounted later.
  void startChangeJournals();
  void configureCommonServer();
  void preloadUsersAndGroups();
  void checkForCrashOrAbnormalStart(bool portFileWasLeftOver);
  void recordRecentError(ha::RecentError error);
  void queueStatusWrite();
  void drainStatusQueue();
  void startIpv4Watch();
  void postPortInUse();
  std::string preferenceAgentName();
  // --- Network services (halvo_agent_network.cpp): the router mapping and the dynamic-DNS
  // schedule, kept by their own classes; start-up and shutdown call these hooks. A bounce
  // waits while a dynamic-DNS update is running.
  struct NetworkServices;
  struct NetworkServicesDeleter {
    void operator()(NetworkServices* services) const;
  };
  void startNetworkServices();
  void stopNetworkServices(bool wait);
  bool dynamicDNSUpdateInProgress() const;
  std::unique_ptr<NetworkServices, NetworkServicesDeleter> networkServices_;
  // The payload-cipher seed from the agent's credentials; nothing while none are stored.
  std::optional<std::string> payloadCipherSeed();

  Options options_;
  ha::Bundle& bundle_;
  std::string supportFolder_;
  std::unique_ptr<ha::PreferenceDomain> domain_;
  std::unique_ptr<ha::Preferences> preferences_;
  ha::PublicTunables tunables_;
  std::unique_ptr<ha::AgentStatusSink> statusSink_;
  ha::OperationQueue runningSummaryOpQueue_{1};

  std::optional<std::string> approvedAppPath_;
  std::optional<std::string> clientInstanceID_;
  float clientDeathTimeout_ = 0;

  std::shared_ptr<VLNCommandServerConnection> runningServer_;
  std::unique_ptr<VLNServicePublisher> publishedService_;
  ha::RunLoop::TimerId ipRefreshTimer_ = 0;
  std::optional<double> startTime_;      // seconds since 2001
  std::optional<double> lastCrashTime_;  // seconds since 2001
  bool abnormalStartup_ = false;

  // File-manager settings handed to sessions.
  bool directoryServiceAware_ = false;
  std::optional<std::vector<std::string>> directoryServiceDomains_;
  std::optional<std::vector<std::string>> additionalVolumeWhitelist_;
  std::string defaultUserPath_ = ha::kStandardUserPath;
  std::unique_ptr<ha::DefaultUserPathCheck> defaultUserPathCheck_;

  std::shared_ptr<VLSnapshotTracker> globalSnapshotTracker_;

  // --- Clock
  std::unique_ptr<ha::ClockWatch> clockWatch_;

  std::unique_ptr<ha::Ipv4Watch> ipv4Watch_;
  ha::Ipv4RecordedState ipv4State_;
  bool bounceInProgress_ = false;
  bool shutDown_ = false;

  std::mutex logfileRefreshLock_;
  std::optional<double> lastLogfileRefresh_;  // steady seconds

  // --- Session books: private part.
  void loadCredentials();
  void setUpSessionAfterLogin(VLNCommandServerConnection& connection);
  void noteBadLogin(VLNCommandServerConnection& connection);
  // The session's status record as it is now, born at `birth`.
  ha::SessionStatus sessionStatusOf(VLNCommandServerConnection& connection, const ha::Session& session, double birth);
  // Whether a running session has its status record (under the agent lock).
  bool anySessionListed() const;
  void recordSessionWithoutLogout(const ha::Session& session);
  void stopPoolChildren(ha::Session& session);
  // Keeps the machine from idle sleep while sessions are logged in; no lock held by callers.
  ha::LoggedInSleepGuard& loggedInSleepGuard();
  std::unique_ptr<ha::LoggedInSleepGuard> sleepGuard_;  // created under sessionObjectsMutex_
  // Runs a status-sink call on the status queue, off the agent lock, in order.
  void toStatusSink(std::function<void(ha::AgentStatusSink&)> call);

  std::unique_ptr<ha::CredentialStore> credentialStore_;
  std::unique_ptr<ha::LoginChecker> loginChecker_;
  std::mutex cipherSeedMutex_;     // guards seededGeneration_
  uint64_t seededGeneration_ = 0;  // the credentials the listener's cipher was seeded from
  ha::SessionRegistry sessions_;
  // Guarded by the agent lock.
  std::atomic<uint32_t> sessionCounter_{0};
  uint32_t abendCounter_ = 0;
  ha::SessionDurationRing durations_;
  int64_t aggregateSessionRxCount_ = 0;
  int64_t aggregateSessionTxCount_ = 0;
  // The agent object mutex: creation of the sleep guard and the stop of a parent's children.
  std::mutex sessionObjectsMutex_;
};
