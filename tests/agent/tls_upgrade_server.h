#pragma once
// An in-process command server whose delegate serves the session TLS upgrade the way the
// agent does ("sSSL" makes the delegate, the post-send hook runs the handshake) and echoes
// every other command. For tests and benchmarks that need to set what the agent does not
// let a client set, such as the handshake's connectionTimeout.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent/session_tls.h"
#include "net/command_server_connection.h"

namespace ha::test {

class TlsUpgradeDelegate : public VLNCommandServerConnectionDelegateProtocol, public RequestExecutor {
 public:
  RequestExecutor* requestExecutor() override { return this; }
  int strength = 1024;

  CommandReply executeCommand(uint32_t code, const Value& arguments, VLNCommandServerConnection& connection) override {
    if (code != kCommandStartTLS.value) return arguments;
    SessionTlsRequest request;
    request.methodIndex = arguments.intValue();
    request.strength = strength;
    request.serialNumber = 1;
    request.commonName = "localhost";
    if (!isSessionTlsMethodAllowed(request.methodIndex, false)) return CommandReply::failed(kParamErr);
    auto delegate = makeSessionTlsDelegate(request);
    if (!delegate) return CommandReply::failed(kParamErr);
    std::lock_guard<std::mutex> g(monitor_);
    pending_[&connection] = std::move(delegate);
    return {};
  }
  bool allowNonAuthenticatedCommand(uint32_t code) override { return code == kCommandStartTLS.value; }
  SocketStatus sentDatagramOnConnection(VLNDatagramConnection* connection) override {
    auto* session = dynamic_cast<VLNCommandServerConnection*>(connection);
    if (!session) return {};
    std::shared_ptr<VLNSecureSocketDelegate> pending;
    {
      std::lock_guard<std::mutex> g(monitor_);
      if (auto it = pending_.find(session); it != pending_.end()) {
        pending = std::move(it->second);
        pending_.erase(it);
      }
    }
    auto started = startPendingSessionTls(*session, std::move(pending));
    if (!started) {
      std::lock_guard<std::mutex> g(monitor_);
      failure_ = {started.code(), started.why()};
    }
    return started;
  }

  // The code and text of the last failed handshake.
  std::optional<std::pair<int, std::string>> handshakeFailure() {
    std::lock_guard<std::mutex> g(monitor_);
    return failure_;
  }

 private:
  std::mutex monitor_;
  std::optional<std::pair<int, std::string>> failure_;
  // Upgrades waiting for their reply to go out, by connection.
  std::map<VLNCommandServerConnection*, std::shared_ptr<VLNSecureSocketDelegate>> pending_;
};

// A listening server with that delegate; no login required.
struct TlsUpgradeServer {
  TlsUpgradeDelegate delegate;
  std::shared_ptr<VLNCommandServerConnection> server = std::make_shared<VLNCommandServerConnection>();

  explicit TlsUpgradeServer(double handshakeTimeout) {
    server->setDelegate(&delegate);
    server->setClientDeathTimeout(30);
    server->setConnectionTimeout(handshakeTimeout);
    server->setExitsOnStopServerTimeout(false);
  }
  ~TlsUpgradeServer() { server->stopServer(); }
  bool start() { return server->startServerOnPort(0).ok(); }
  uint16_t port() const { return server->port(); }
};

}  // namespace ha::test
