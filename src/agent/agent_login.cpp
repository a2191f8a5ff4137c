// Login and logout of a session, the stored account they are checked against, and the
// payload-cipher seed derived from it. User names, passwords and digests never reach the log.
#include "agent/agent_login.h"

#include <cmath>
#include <exception>

#include "agent/agent_lock.h"
#include "agent/agent_status_queue.h"
#include "agent/preferences.h"
#include "agent/public_tunables.h"
#include "agent/request_router.h"
#include "agent/running_summary.h"
#include "agent/session_books.h"
#include "base/address_text.h"
#include "base/console_log.h"
#include "filemanager/snapshot_tracker.h"
#include "frontend/core_file_manager.h"
#include "net/peer_source.h"
#include "platform/bundle.h"

namespace {

constexpr float kDefaultLoggedInDeathTimeout = 180.0f;
constexpr float kLoggedInListenerFrequency = 5.0f;
// Of the session's write limit, the share extended-attribute collections may fill.
constexpr double kCollectedEAShare = 0.9;

std::optional<std::string> seedOf(const ha::CredentialSnapshot& credentials) {
  if (credentials.payloadSeed.empty()) return std::nullopt;
  return credentials.payloadSeed;
}

}  // namespace

namespace ha {

AgentLogin::AgentLogin(Bundle& bundle, PreferenceDomain& domain, Preferences& preferences,
                       const PublicTunables& tunables, SessionBooks& books, AgentStatusQueue& status,
                       LoginChecker::Sleeper backoffSleeper, LoginChecker::Now backoffClock,
                       StartSettings startSettings)
    : bundle_(bundle),
      domain_(domain),
      preferences_(preferences),
      tunables_(tunables),
      books_(books),
      status_(status),
      backoffSleeper_(std::move(backoffSleeper)),
      backoffClock_(std::move(backoffClock)),
      startSettings_(std::move(startSettings)),
      clientDeathTimeout_(preferences.preferenceClientTimeout()) {}

// Runs before the server starts, with no lock held: the first reading may wait for the
// network hardware to report its address.
void AgentLogin::loadCredentials() {
  if (!credentialStore_) credentialStore_ = std::make_unique<ha::CredentialStore>(domain_);
  if (!loginChecker_)
    loginChecker_ = std::make_unique<ha::LoginChecker>(*credentialStore_, backoffSleeper_, backoffClock_);
  credentialStore_->loadWaitingForHardware();
  ha::warnIfUnencryptedLoginAllowed(preferences_.preferenceBackwardsCompatibleSecurity());
}

std::optional<std::string> AgentLogin::payloadCipherSeed() {
  auto credentials = credentialStore_->current();
  std::lock_guard g(cipherSeedMutex_);
  seededGeneration_ = credentials->generation;
  return seedOf(*credentials);
}

void AgentLogin::machineFactsMayHaveChanged() {
  if (credentialStore_) credentialStore_->machineFactsMayHaveChanged();
}

void AgentLogin::stopWaiting() {
  if (loginChecker_) loginChecker_->stopWaiting();
}

void AgentLogin::fillLoginSummary(ha::RunningSummarySnapshot& snapshot) const {
  snapshot.authSessionCounter = loginChecker_ ? loginChecker_->authSessionCounter() : 0;
  snapshot.badLoginCount = loginChecker_ ? loginChecker_->aggregateBadLoginCount() : 0;
}

// A changed stored account gives connections accepted from now on the new payload key;
// open sessions keep the one they started with.
void AgentLogin::listenerConnection(VLNCommandServerConnection* listener, VLNCommandServerConnection* accepted) {
  if (!credentialStore_) return;
  auto credentials = credentialStore_->current();
  std::lock_guard g(cipherSeedMutex_);
  if (credentials->generation == seededGeneration_) return;
  seededGeneration_ = credentials->generation;
  const auto seed = seedOf(*credentials);
  listener->seedCipherWithString(seed);
  accepted->seedCipherWithString(seed);
  ha::logMessage("The stored login changed; new sessions use its payload key.");
}

std::optional<bool> AgentLogin::authenticateUser(const std::string& user, const std::string& password,
                                                 VLNCommandServerConnection* connection) {
  if (!connection || !loginChecker_) return false;
  try {
    // The back-off of a refused login delays only its own source's attempts, and is slept
    // with no lock held.
    const auto source = ha::peerSourceKey(connection->remoteAddressString().value_or(""));
    const auto outcome =
        loginChecker_->check(source, user, password, [&](uint32_t) { noteBadLogin(*connection); });
    if (!outcome.accepted) return false;
    // A bus call at the first login: before the agent lock.
    const uint32_t wakeAssertion = books_.loggedInSleepGuard().sessionLoggedIn();
    {
      ha::AgentLockHold lock;
      if (auto session = books_.registry().find(*connection)) session->wakeAssertion = wakeAssertion;
      // Recorded before the refresh below lists the session as logged in; the server
      // records the same login again once this returns.
      connection->loginState().logIn(user, password);
      setUpSessionAfterLogin(*connection);
      books_.updateConnectionInfo(connection);
    }
    status_.post([](ha::AgentStatusSink& s) { s.flushConnectionInfo(); });
    status_.post([](ha::AgentStatusSink& s) { s.sessionEvent(); });
    return true;
  } catch (const std::exception& e) {
    ha::logError("Exception raised: %s (%s) -- Occured while authenticating login.", "std::exception", e.what());
    return false;
  }
}

// Runs under the login lock, before the back-off. The listener keeps its pace: slowing
// its accepting after a refused login would delay every other client's connection too.
void AgentLogin::noteBadLogin(VLNCommandServerConnection& connection) {
  const auto address = ha::displayAddress(connection.remoteAddressString().value_or("?"));
  ha::logError("Login refused for a client at %s.", address.c_str());
  bool hasRecord = false;
  {
    ha::AgentLockHold lock;
    const auto session = books_.registry().find(connection);
    hasRecord = session && session->status.has_value();
  }
  if (hasRecord) {
    status_.post([address](ha::AgentStatusSink& s) { s.recordRecentError(ha::RecentError::BadLogin, {address}); });
  }
}

void AgentLogin::setUpSessionAfterLogin(VLNCommandServerConnection& connection) {
  auto frontEnd = std::make_shared<VLCoreFileManager>();
  if (auto session = books_.registry().find(connection)) session->setFrontEnd(frontEnd);

  connection.setClientDeathTimeout(clientDeathTimeout_ > 0 ? clientDeathTimeout_ : kDefaultLoggedInDeathTimeout);
  connection.setListenerFrequency(kLoggedInListenerFrequency);
  const uint32_t limit = ha::commandBufferSize(bundle_);
  connection.setMaxDatagramReadDataSize(limit);
  connection.setMaxDatagramWriteDataSize(limit);

  frontEnd->setCommandBufferSize(limit);
  const auto mode = int32_t(connection.serializedDataMode());
  const auto eaShare = uint64_t(std::floor(kCollectedEAShare * connection.maxDatagramWriteDataSize()));
  frontEnd->updateFileManagerSettings([&](VLFileManager::Settings& s) {
    s.serializedDataMode = mode;
    startSettings_(s);
    if (tunables_.optimalCopyBufferSize > 0) s.setOptimalCopyBufferSize(tunables_.optimalCopyBufferSize);
    s.kernelCopy = tunables_.kernelCopy;
    s.setMaxCollectedEADataSize(eaShare);
  });
}

}  // namespace ha
