#pragma once
// HalvoAgent: the agent daemon's one object, the face its callers use. It owns the parts
// that do the work and wires them; each keeps its own state:
// - the status queue (agent_status_queue.h): the status sink and the queue its calls run on;
// - the lifecycle (agent_lifecycle.h): the settings, start-up, the command server and its
//   publication, the address refresh, the IPv4 and clock watches, bounce and shutdown;
// - the session books (session_books.h): numbering, records, pools, counters of sessions;
// - the login (agent_login.h): the stored account, the back-off, a session's set-up;
// - the request router (request_router.h): the requests of the sessions, the TLS upgrade;
// - the network services (agent_network_services.h): router mapping and dynamic DNS.
// It answers the command server's delegate calls by handing each to its part.
#include <memory>
#include <optional>
#include <string>

#include "agent/agent_lifecycle.h"
#include "agent/agent_status_queue.h"
#include "agent/logged_in_sleep_guard.h"
#include "agent/login_checker.h"
#include "agent/session_books.h"
#include "net/command_server_connection.h"

namespace ha {
class AgentLogin;
class AgentNetworkServices;
class RequestRouter;
struct RunningSummarySnapshot;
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

  // --- Lifecycle: passed to the lifecycle (agent_lifecycle.h).
  void establishLogFile() { lifecycle_->establishLogFile(); }
  bool startup() { return lifecycle_->startup(); }
  // Orderly stop; later calls do nothing. `wait`: a server that does not stop in time
  // ends the process (status 60) and router work is waited for.
  void shutdownWithWait(bool wait) { lifecycle_->shutdownWithWait(wait); }
  // Orderly stop, then the process ends through SIGTERM so that its supervisor restarts it.
  void bounce() { lifecycle_->bounce(); }
  void refreshIPAddresses() { lifecycle_->refreshIPAddresses(); }
  void ipv4StateDidChange(const std::optional<std::string>& description) {
    lifecycle_->ipv4StateDidChange(description);
  }
  void systemClockOrTimeZoneDidChange() { lifecycle_->systemClockOrTimeZoneDidChange(); }
  std::optional<double> lastCrashLogDate() const { return lifecycle_->lastCrashLogDate(); }
  const std::string& supportFolder() const { return lifecycle_->supportFolder(); }
  std::shared_ptr<VLNCommandServerConnection> runningServer() const { return lifecycle_->runningServer(); }

  // --- Parts. Each owns its state and its lock; the agent makes them and hands them the
  // command server's delegate calls.
  // Lock order: the LoginChecker's login lock (never taken while another is held), the
  // agent lock (agent_lock.h: the lifecycle's start-up state, the session books), the
  // session books' own locks (session_books.h), the registry's mutex last. The status queue
  // runs its calls off every lock; the log file's, the cipher seed's and the router's
  // key-pool mutexes are leaves.
  // The running sessions' records.
  ha::SessionRegistry& sessions() { return books_.registry(); }
  // Numbering, records, pools and counters of the sessions (session_books.h).
  ha::SessionBooks& sessionBooks() { return books_; }
  // The session books' part of the summary, with the login counters of the LoginChecker.
  void fillSessionSummary(ha::RunningSummarySnapshot& snapshot);

  // --- Session delegate calls: the server asks the login (agent_login.h) and the request
  // router (request_router.h) directly; the rest go to the login and the session books.
  ha::LoginAuthority* loginAuthority() override;
  ha::RequestExecutor* requestExecutor() override;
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

  // After each reply: the request router's post-send hook (request_router.h).
  ha::SocketStatus sentDatagramOnConnection(VLNDatagramConnection* connection) override;

 private:
  explicit HalvoAgent(Options options);
  void initialize(std::optional<std::string> approvedAppPath, std::optional<std::string> clientID);

  Options options_;
  ha::Bundle& bundle_;
  // The parts, in the order they are made. At destruction the lifecycle stops first (the
  // server's command threads end while every part exists), then the status queue goes
  // (its sink reads the others), then the rest in reverse order: the parts made over the
  // lifecycle's settings before it.
  std::unique_ptr<ha::AgentStatusQueue> status_;
  std::unique_ptr<ha::AgentLifecycle> lifecycle_;
  ha::SessionBooks books_;
  std::unique_ptr<ha::AgentLogin> login_;              // made once the preferences are read
  std::unique_ptr<ha::RequestRouter> router_;          // likewise
  std::unique_ptr<ha::AgentNetworkServices> network_;  // likewise
};
