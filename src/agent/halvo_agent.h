#pragma once
// HalvoAgent: the agent daemon's one object. It reads the settings, starts the command
// server on the configured port and publishes it, keeps the port file, refreshes the
// listener's addresses every 15 s, and shuts everything down in order: on a signal, on a
// network change (bounce: the process exits and its supervisor starts it again) or when
// it is destroyed. Everything but the command server's delegate calls runs on the main
// run loop's thread.
// It owns the parts that do the rest and wires them; each keeps its own state:
// - the status queue (agent_status_queue.h): the status sink and the queue its calls run on;
// - the session books (session_books.h): numbering, records, pools, counters of sessions;
// - the request router (request_router.h): the requests of the sessions, the TLS upgrade;
// - the network services (agent_network_services.h): router mapping and dynamic DNS.
// The agent itself keeps the start-up and shutdown state, the settings handed to sessions'
// file managers, and the login (credentials and the LoginChecker).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_lock.h"
#include "agent/agent_network_services.h"
#include "agent/agent_status_queue.h"
#include "agent/credentials.h"
#include "agent/logged_in_sleep_guard.h"
#include "agent/login_checker.h"
#include "agent/session_books.h"
#include "agent/ipv4_bounce_rule.h"
#include "agent/preferences.h"
#include "agent/public_tunables.h"
#include "agent/request_router.h"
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

  // --- Parts. Each owns its state and its lock; the agent makes them and hands them the
  // command server's delegate calls.
  // Lock order: the LoginChecker's login lock (never taken while another is held), the
  // agent lock (agent_lock.h: the agent's start-up state, the session books), the session
  // books' own locks (session_books.h), the registry's mutex last. The status queue runs
  // its calls off every lock; the router's key-pool mutex is a leaf.
  // The running sessions' records.
  ha::SessionRegistry& sessions() { return books_.registry(); }
  // Numbering, records, pools and counters of the sessions (session_books.h).
  ha::SessionBooks& sessionBooks() { return books_; }
  // The session books' part of the summary, with the login counters of the LoginChecker.
  void fillSessionSummary(ha::RunningSummarySnapshot& snapshot);

  // --- Session delegate calls (halvo_agent_login.cpp; the rest pass to the session books).
  std::optional<bool> authenticateUser(const std::string& user, const std::string& password,
                                       VLNCommandServerConnection* connection) override;
  bool deAuthenticateSessionOnConnection(VLNCommandServerConnection* connection) override;
  void listenerConnection(VLNCommandServerConnection* listener, VLNCommandServerConnection* accepted) override;
  // Reopens the log and applies the security settings to the connection, then the books
  // number the session.
  void commandSessionIsStartingOnConnection(VLNCommandServerConnection* connection) override;
  void commandSessionIsStoppingOnConnection(VLNCommandServerConnection* connection) override;
  std::optional<bool> reclaimSessionOnConnection(VLNCommandServerConnection* oldConnection,
                                                 VLNCommandServerConnection* newConnection) override;
  // A closing socket forgets its byte totals: a session keeps them for its books.
  void willCloseConnection(VLNSocketConnection* connection) override;
  // --- Status files (halvo_agent_status.cpp).
  // The agent's state for the running summary, copied under the agent lock; nothing once
  // the command server is gone.
  std::optional<ha::RunningSummarySnapshot> runningSummarySnapshot();
  // Hands the status sink the support folder and the calls above; before startup().
  void attachStatusSink();

  // --- Requests: passed to the request router (request_router.h).
  bool validateDatagramHeaderReceivedByConnection(VLNCommandServerConnection* connection) override;
  bool allowNonAuthenticatedCommand(uint32_t code) override;
  ha::Value introspectionRecordForConnection(VLNCommandServerConnection* connection) override;
  void sentDatagramOnConnection(VLNDatagramConnection* connection) override;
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
  void startIpv4Watch();
  void postPortInUse();
  std::string preferenceAgentName();
  // The payload-cipher seed from the agent's credentials; nothing while none are stored.
  std::optional<std::string> payloadCipherSeed();

  Options options_;
  ha::Bundle& bundle_;
  std::string supportFolder_;
  std::unique_ptr<ha::PreferenceDomain> domain_;
  std::unique_ptr<ha::Preferences> preferences_;
  ha::PublicTunables tunables_;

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

  // --- Sessions: the login's part (halvo_agent_login.cpp).
  using AgentLockHold = ha::AgentLockHold;
  void loadCredentials();
  void setUpSessionAfterLogin(VLNCommandServerConnection& connection);
  void noteBadLogin(VLNCommandServerConnection& connection);

  std::unique_ptr<ha::CredentialStore> credentialStore_;
  std::unique_ptr<ha::LoginChecker> loginChecker_;
  std::mutex cipherSeedMutex_;     // guards seededGeneration_
  uint64_t seededGeneration_ = 0;  // the credentials the listener's cipher was seeded from

  // The parts, in the order they are made; the status queue goes first at destruction
  // (its sink reads the others).
  std::unique_ptr<ha::AgentStatusQueue> status_;
  ha::SessionBooks books_;
  std::unique_ptr<ha::RequestRouter> router_;          // made once the preferences are read
  std::unique_ptr<ha::AgentNetworkServices> network_;  // likewise
};
