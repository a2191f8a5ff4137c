// The command server's delegate calls that the agent's parts answer: the session events go
// to the session books, the requests to the request router.
#include <exception>

#include "agent/halvo_agent.h"
#include "base/console_log.h"

void HalvoAgent::commandSessionIsStartingOnConnection(VLNCommandServerConnection* c) {
  if (!c) return;
  try {
    establishLogFile();
    c->setRequireEncryption(preferences_->preferenceRequireSecureConnections());
    c->setAllowsUnencryptedLogin(preferences_->preferenceBackwardsCompatibleSecurity());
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

ha::Value HalvoAgent::executeCommand(uint32_t code, const ha::Value& arguments, VLNCommandServerConnection* connection,
                                     int32_t& errorCode, std::optional<std::string>& errorDescription) {
  return router_->executeCommand(code, arguments, connection, errorCode, errorDescription);
}
