#pragma once
// The agent's requests: the header and format gates, the commands the agent answers itself
// (one handler per code, looked up in its table), the capability record, the hand-over of
// every other code to the session's front end, and the TLS upgrade with its post-send hook.
// The command server asks it directly (it is the server's request executor); it runs on the
// sessions' command threads. Every handler answers a CommandReply (net/command_reply.h),
// which the server sends as it is.
//
// It owns only the TLS key generator (tlsKeyPoolMutex_, a leaf lock). Sessions are read in
// the session books and the registry, under the locks session_books.h orders; the post-send
// hook runs under the connection's thread lock, so it never takes the agent lock (that
// order is agent lock first).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/value.h"
#include "net/command_handler.h"
#include "net/command_server_connection.h"

class VLNDatagramConnection;

namespace ha {

class AgentStatusQueue;
class Bundle;
class Preferences;
class SessionBooks;
struct Session;
class TlsKeyPool;

// The largest request or reply payload of a logged-in session: the bundle's
// "HSCommandBufferSize", else the front end's default.
uint32_t commandBufferSize(Bundle& bundle);

class RequestRouter final : public RequestExecutor {
 public:
  using Connection = VLNCommandServerConnection;

  RequestRouter(Bundle& bundle, Preferences& preferences, SessionBooks& books, AgentStatusQueue& status);
  ~RequestRouter();
  RequestRouter(const RequestRouter&) = delete;
  RequestRouter& operator=(const RequestRouter&) = delete;

  // --- Gates.
  bool validateDatagramHeaderReceivedByConnection(Connection* connection) override;
  // Before login only "sSSL" (the login itself may then travel inside TLS).
  bool allowNonAuthenticatedCommand(uint32_t code) override;
  Value introspectionRecordForConnection(Connection* connection) override;

  // The reply to one request: the agent's own (kRequests), else the session's front end's.
  CommandReply executeCommand(uint32_t code, const Value& arguments, Connection& connection) override;
  // A result that could not be encoded for its reply: for a file command, the session's last
  // error is settled with `failure` by the rule every file command follows, and the reply
  // carries what that leaves; any other request answers `failure` itself.
  int32_t replyCouldNotBeEncoded(uint32_t code, int32_t failure, Connection& connection) override;
  // After each reply: the front end's post-processing, then the TLS handshake of an
  // upgrade that the reply announced. Runs under the connection's thread lock.
  SocketStatus sentDatagramOnConnection(VLNDatagramConnection* connection);

  // The method indexes an upgrade may ask for under the current settings.
  bool isSSLMethodAllowed(int methodIndex);
  // Starts the one key generator of the upgrades, so that the first does not wait for a key.
  void prepareTlsKeys(int strength) { tlsKeyPool(strength); }

 private:
  // What the agent's own requests work on: the router and the connection that asks.
  struct Call {
    RequestRouter& router;
    Connection& connection;
  };
  struct RequestRow {
    uint32_t code;
    Handler<Call, Value> handler;
  };
  static const RequestRow kRequests[];
  // The row of a request the agent answers itself, else null.
  static const RequestRow* requestRow(uint32_t code);
  static CommandReply unknownCommand(Call& call, const Value& arguments);
  static CommandReply joinPool(Call& call, const Value& arguments);
  static CommandReply poolIdentifier(Call& call, const Value& arguments);
  static CommandReply runningSummaryRequest(Call& call, const Value& arguments);
  static CommandReply killSession(Call& call, const Value& arguments);
  static CommandReply setClientTimeout(Call& call, const Value& arguments);
  static CommandReply setIOPolicy(Call& call, const Value& arguments);
  static CommandReply setClientInfo(Call& call, const Value& arguments);
  static CommandReply startTLS(Call& call, const Value& arguments);
  // The TLS step of the post-send hook.
  SocketStatus attachPendingSecurityDelegate(Connection& connection, Session& session);
  // The one key generator of the upgrades, started at the first.
  TlsKeyPool& tlsKeyPool(int strength);

  Bundle& bundle_;
  Preferences& preferences_;
  SessionBooks& books_;
  AgentStatusQueue& status_;
  std::mutex tlsKeyPoolMutex_;
  std::unique_ptr<TlsKeyPool> tlsKeyPool_;
};

}  // namespace ha
