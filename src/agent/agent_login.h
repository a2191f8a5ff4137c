#pragma once
// The login of a session: the stored account it is checked against (CredentialStore), the
// refused logins' back-off (LoginChecker), the session's set-up once its login is accepted,
// and the payload-cipher seed derived from the account. User names, passwords and digests
// never reach the log.
// Ownership: the credential store and the LoginChecker are made by loadCredentials() (at
// start-up, before the server listens) and kept until this object goes; the agent makes this
// object once its preferences are read and lets it go only after the server has stopped.
// Locks: the LoginChecker's login lock is taken first and never while another is held; the
// session's set-up runs under the agent lock (agent_lock.h); the cipher-seed mutex is a
// leaf.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/agent_lock.h"
#include "agent/credentials.h"
#include "agent/login_checker.h"
#include "net/command_server_connection.h"

namespace ha {

class AgentStatusQueue;
class Bundle;
class FileManagerSettings;
class PreferenceDomain;
class Preferences;
class SessionBooks;
struct PublicTunables;
struct RunningSummarySnapshot;

class AgentLogin final : public LoginAuthority {
 public:
  // Fills in what every session's file manager gets from the agent's start-up settings;
  // called under the agent lock.
  using StartSettings = std::function<void(FileManagerSettings&)>;
  AgentLogin(Bundle& bundle, PreferenceDomain& domain, Preferences& preferences, const PublicTunables& tunables,
             SessionBooks& books, AgentStatusQueue& status, LoginChecker::Sleeper backoffSleeper,
             LoginChecker::Now backoffClock, StartSettings startSettings);
  AgentLogin(const AgentLogin&) = delete;
  AgentLogin& operator=(const AgentLogin&) = delete;

  // Before the server starts, with no lock held: the first reading may wait for the network
  // hardware to report its address.
  void loadCredentials();
  // The payload-cipher seed from the agent's credentials; nothing while none are stored.
  std::optional<std::string> payloadCipherSeed();
  // The network changed: the account's machine facts are read again.
  void machineFactsMayHaveChanged();
  // Refused logins waiting out their back-offs let their threads go (shutdown).
  void stopWaiting();
  // The login counters of the running summary.
  void fillLoginSummary(RunningSummarySnapshot& snapshot) const;

  // --- The command server's delegate calls of the login.
  void listenerConnection(VLNCommandServerConnection* listener, VLNCommandServerConnection* accepted);
  std::optional<bool> authenticateUser(const std::string& user, const std::string& password,
                                       VLNCommandServerConnection* connection) override;
  // "LOGO" is always accepted: the server records the logout in the session's login state.

 private:
  void setUpSessionAfterLogin(VLNCommandServerConnection& connection) REQUIRES(agentLock);
  void noteBadLogin(VLNCommandServerConnection& connection);

  Bundle& bundle_;
  PreferenceDomain& domain_;
  Preferences& preferences_;
  const PublicTunables& tunables_;
  SessionBooks& books_;
  AgentStatusQueue& status_;
  LoginChecker::Sleeper backoffSleeper_;
  LoginChecker::Now backoffClock_;
  StartSettings startSettings_;
  float clientDeathTimeout_ = 0;  // the preference, read once

  std::unique_ptr<CredentialStore> credentialStore_;
  std::unique_ptr<LoginChecker> loginChecker_;
  std::mutex cipherSeedMutex_;     // guards seededGeneration_
  uint64_t seededGeneration_ = 0;  // the credentials the listener's cipher was seeded from
};

}  // namespace ha
