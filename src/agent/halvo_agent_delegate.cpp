// The command server's delegate calls that the agent's parts answer: the logins go to the
// login, the session events to the session books, the requests to the request router.
#include <exception>

#include "agent/halvo_agent.h"
#include "agent/agent_login.h"
#include "agent/request_router.h"
#include "base/console_log.h"

void HalvoAgent::commandSessionIsStartingOnConnection(VLNCommandServerConnection* c) {
  if (!c) return;
  try {
    establishLogFile();
    c->setRequireEncryption(lifecycle_->preferences().preferenceRequireSecureConnections());
    c->setAllowsUnencryptedLogin(lifecycle_->preferences().preferenceBackwardsCompatibleSecurity());
  } catch (const std::exception& e) {
    ha::logError("Exception raised: %s (%s) -- Occured while starting command session: %d", "std::exception", e.what(),
                 int(books_.sessionCounter()));
  }
  books_.commandSessionIsStartingOnConnection(c);
}

void HalvoAgent::commandSessionIsStoppingOnConnection(VLNCommandServerConnection* c) {
  if (!c) return;
  establishLogFile();
  books_.commandSessionIsStoppingOnConnection(c);
}

void HalvoAgent::listenerConnection(VLNCommandServerConnection* listener, VLNCommandServerConnection* accepted) {
  login_->listenerConnection(listener, accepted);
}

std::optional<bool> HalvoAgent::authenticateUser(const std::string& user, const std::string& password,
                                                 VLNCommandServerConnection* connection) {
  return login_->authenticateUser(user, password, connection);
}

bool HalvoAgent::deAuthenticateSessionOnConnection(VLNCommandServerConnection* connection) {
  return login_->deAuthenticateSessionOnConnection(connection);
}

std::optional<bool> HalvoAgent::reclaimSessionOnConnection(VLNCommandServerConnection* oldConnection,
                                                           VLNCommandServerConnection* newConnection) {
  return books_.reclaimSessionOnConnection(oldConnection, newConnection);
}

void HalvoAgent::willCloseConnection(VLNSocketConnection* connection) { books_.willCloseConnection(connection); }

bool HalvoAgent::validateDatagramHeaderReceivedByConnection(VLNCommandServerConnection* connection) {
  return router_->validateDatagramHeaderReceivedByConnection(connection);
}

bool HalvoAgent::allowNonAuthenticatedCommand(uint32_t code) {
  return ha::RequestRouter::allowNonAuthenticatedCommand(code);
}

ha::Value HalvoAgent::introspectionRecordForConnection(VLNCommandServerConnection* connection) {
  return router_->introspectionRecordForConnection(connection);
}

void HalvoAgent::sentDatagramOnConnection(VLNDatagramConnection* connection) {
  router_->sentDatagramOnConnection(connection);
}

int32_t HalvoAgent::replyCouldNotBeEncoded(uint32_t code, int32_t failure, VLNCommandServerConnection* connection) {
  return router_->replyCouldNotBeEncoded(code, failure, connection);
}

ha::Value HalvoAgent::executeCommand(uint32_t code, const ha::Value& arguments, VLNCommandServerConnection* connection,
                                     int32_t& errorCode, std::optional<std::string>& errorDescription) {
  return router_->executeCommand(code, arguments, connection, errorCode, errorDescription);
}
