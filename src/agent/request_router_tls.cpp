// The TLS upgrade of a session ("sSSL") and the post-send hook that starts it.
#include <utility>

#include "agent/preferences.h"
#include "agent/request_router.h"
#include "agent/session_books.h"
#include "agent/session_tls.h"
#include "agent/tls_key_pool.h"
#include "base/console_log.h"
#include "base/errors.h"
#include "frontend/core_file_manager.h"
#include "net/command_server_connection.h"

namespace ha {

bool RequestRouter::isSSLMethodAllowed(int methodIndex) {
  return ha::isSessionTlsMethodAllowed(methodIndex, preferences_.preferenceBackwardsCompatibleSecurity());
}

// Runs on the command thread before the clear-text reply. The key comes from the agent's
// one key generator (tls_key_pool.h): the upgrade waits for it with no lock held, so a
// slow key never holds up another session and many upgrades never take many cores.
CommandReply RequestRouter::startTLS(Call& call, const Value& arguments) {
  RequestRouter& router = call.router;
  Connection& connection = call.connection;
  ha::SessionTlsRequest request;
  request.methodIndex = arguments.intValue();
  if (!router.isSSLMethodAllowed(request.methodIndex)) {
    return CommandReply::failed(ha::kParamErr, ha::kInvalidSSLMethodText);
  }
  const auto session = router.books_.registry().find(connection);
  if (!session) {
    return CommandReply::failed(ha::kParamErr, ha::kNoSecurityDelegateText);
  }
  if (connection.securityDelegate() || session->pendingTls) {
    return CommandReply::failed(ha::kUnknownRequestErr, ha::kSSLAlreadyRunningText);
  }
  request.backwardsCompatible = router.preferences_.preferenceBackwardsCompatibleSecurity();
  request.strength = router.preferences_.preferenceEncryptionStrength();
  request.serialNumber = router.books_.sessionCounter();
  request.commonName = connection.localHostNameString().value_or("");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(connection.connectionTimeout()));
  request.key = router.tlsKeyPool(request.strength).take(request.strength, deadline, [&connection] {
    return connection.commandThreadShouldStop();
  });
  auto delegate = request.key ? ha::makeSessionTlsDelegate(request) : nullptr;
  if (!delegate) {
    return CommandReply::failed(ha::kParamErr, ha::kNoSecurityDelegateText);
  }
  session->pendingTls = std::move(delegate);
  return {};
}

ha::TlsKeyPool& RequestRouter::tlsKeyPool(int strength) {
  std::lock_guard g(tlsKeyPoolMutex_);
  if (!tlsKeyPool_) tlsKeyPool_ = std::make_unique<ha::TlsKeyPool>(strength);
  return *tlsKeyPool_;
}

ha::SocketStatus RequestRouter::sentDatagramOnConnection(VLNDatagramConnection* datagramConnection) {
  auto* connection = datagramConnection->asCommandServerConnection();
  if (!connection) return {};
  const auto session = books_.registry().find(*connection);
  if (!session) return {};
  if (auto frontEnd = session->currentFrontEnd()) {
    try {
      frontEnd->postProcessSerializedCommand();
    } catch (const std::exception& e) {
      ha::logError("Exception raised: %s. Occured while post-processing command..", e.what());
    }
  }
  return attachPendingSecurityDelegate(*connection, *session);
}

// Only this connection's thread sets or takes its pending delegate, so the hand-off needs
// no agent lock, and the handshake (up to connectionTimeout) holds none.
ha::SocketStatus RequestRouter::attachPendingSecurityDelegate(VLNCommandServerConnection& connection,
                                                              ha::Session& session) {
  if (!session.pendingTls) return {};
  return ha::startPendingSessionTls(connection, std::exchange(session.pendingTls, nullptr));
}

}  // namespace ha
