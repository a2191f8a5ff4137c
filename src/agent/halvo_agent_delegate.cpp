// The command server's delegate calls that the agent's parts answer: the server asks the
// login and the request router for logins and requests directly; the session events go to
// the session books.
#include <exception>

#include "agent/halvo_agent.h"
#include "agent/agent_login.h"
#include "agent/request_router.h"
#include "base/console_log.h"

// The connection gets its security settings before the books number the session. An exception from
// the settings is logged here and does not reach the server; the call to the books stands outside
// the try and runs either way.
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

// The log is reopened before the books are told, so that what they log about the ending has a file
// to go to.
void HalvoAgent::commandSessionIsStoppingOnConnection(VLNCommandServerConnection* c) {
  if (!c) return;
  establishLogFile();
  books_.commandSessionIsStoppingOnConnection(c);
}

void HalvoAgent::listenerConnection(VLNCommandServerConnection* listener, VLNCommandServerConnection* accepted) {
  login_->listenerConnection(listener, accepted);
}

// The agent keeps ownership of what it returns. initialize() makes the login before it starts the
// lifecycle, so the pointer is set by then.
ha::LoginAuthority* HalvoAgent::loginAuthority() { return login_.get(); }

// Owned by the agent and made before the lifecycle starts, like the login.
ha::RequestExecutor* HalvoAgent::requestExecutor() { return router_.get(); }

std::optional<bool> HalvoAgent::reclaimSessionOnConnection(VLNCommandServerConnection* oldConnection,
                                                           VLNCommandServerConnection* newConnection) {
  return books_.reclaimSessionOnConnection(oldConnection, newConnection);
}

void HalvoAgent::willCloseConnection(VLNSocketConnection* connection) { books_.willCloseConnection(connection); }

ha::SocketStatus HalvoAgent::sentDatagramOnConnection(VLNDatagramConnection* connection) {
  return router_->sentDatagramOnConnection(connection);
}
