#pragma once
// A running agent process on a temporary root, with helpers for the requests of the agent
// tests and the Python TLS relay (tests/agent/tls_session_relay.py) that upgrades a session
// and hands it on, in plain text, to a protocol test client. The code is in
// agent_session_fixture.cpp, compiled once into the test support library.
#include <stdio.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/credentials.h"
#include "agent_process.h"
#include "credential_fixture.h"
#include "base/string_additions.h"
#include "net/datagram_header.h"
#include "net/command_server_connection.h"
#include "support/protocol_client.h"
#include "support/test_paths.h"

namespace ha::test {

ProtocolRequest agentRequest(FourCC code, Value arguments = {},
                             SerializationMode mode = SerializationMode::BinaryPropertyList);

// A stored login (written by the reference writer for a root without network hardware or
// machine identifier) and its payload-cipher seed.
struct TestLogin {
  inline static const std::string kUser = "quentin";
  inline static const std::string kPassword = "amber lantern 42";

  static void store();
  static Value arguments();
  static std::string seed();
};

// Connects and logs in; false when either failed.
bool logIn(ProtocolClient& client, uint16_t port);

// The agent started on a fresh root; settings in `settings` are stored before it starts.
struct RunningAgent {
  AgentRoot root{freePort()};
  std::optional<AgentProcess> process;

  std::vector<std::string> launcher;  // see AgentProcess
  std::function<void()> beforeLaunch;  // runs once the root is written, just before the start

  bool start(const Value::Dictionary& settings = {}, bool withLogin = true);
  uint16_t port() const { return root.port(); }
  std::string log() const { return root.log(); }
};

// key=value lines of a Python helper.
using Fields = std::map<std::string, std::string>;

// The key=value lines a command (a Python helper) prints; `exitStatus` receives its status.
Fields commandFields(const std::string& command, int* exitStatus = nullptr);

// The relay, started on construction; its lines are read as it prints them.
class TlsRelay {
 public:
  // `requests`: sent in clear, one reply read after each; the last one asks for TLS.
  TlsRelay(uint16_t agentPort, const std::vector<Bytes>& requests, const std::vector<std::string>& options = {});
  ~TlsRelay();
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  // The value of `key`, reading lines until it came or the relay ended.
  std::optional<std::string> field(const std::string& key);
  // The negotiated protocol version, or the handshake's error.
  std::string handshakeOutcome();
  // The header of the clear-text reply to the upgrade request.
  std::optional<DatagramHeader> clearReplyHeader();
  // Connects the client to the relay's plain side.
  bool connect(ProtocolClient& client);

 private:
  bool readLine();

  FILE* pipe_ = nullptr;
  char* line_ = nullptr;
  size_t capacity_ = 0;
  Fields fields_;
};

// What the Python cryptography module reads in a certificate (DER or PEM bytes).
Fields inspectCertificate(const Bytes& certificate);

}  // namespace ha::test
