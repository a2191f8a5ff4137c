#pragma once
// A running agent process on a temporary root, with helpers for the requests of the agent
// tests and the Python TLS relay (tests/agent/tls_session_relay.py) that upgrades a session
// and hands it on, in plain text, to a protocol test client.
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

inline ProtocolRequest agentRequest(FourCC code, Value arguments = {},
                                    SerializationMode mode = SerializationMode::BinaryPropertyList) {
  ProtocolRequest r;
  r.command = code.value;
  r.arguments = std::move(arguments);
  if (!r.arguments.isNull()) r.dataFormat = kFormatPropertyList;
  r.replyMode = mode;
  return r;
}

// A stored login (written by the reference writer for a root without network hardware or
// machine identifier) and its payload-cipher seed.
struct TestLogin {
  inline static const std::string kUser = "quentin";
  inline static const std::string kPassword = "amber lantern 42";

  static void store() {
    PreferenceDomain domain(kPrefPaneDomain);
    const Value port = domain.copyValue("prefPortkey").value_or(Value());
    runCredentialOracle({"entry", domain.path(), hexOf(kUser), hexOf(kPassword), "-", "-", "xml"});
    if (!port.isNull()) PreferenceDomain(kPrefPaneDomain).setValue("prefPortkey", port);
  }
  static Value arguments() {
    return Value::dictionary({{"uNam", Value(loginDigestText(kUser))}, {"uPwd", Value(loginDigestText(kPassword))}});
  }
  static std::string seed() { return referenceSeed(kPassword, kUser); }
};

// Connects and logs in; false when either failed.
inline bool logIn(ProtocolClient& client, uint16_t port) {
  if (!client.isConnected() && !client.connect("127.0.0.1", port)) return false;
  auto reply = client.call(agentRequest(FourCC("LOGN"), TestLogin::arguments()));
  return reply && reply->header.errCode == 0;
}

// The agent started on a fresh root; settings in `settings` are stored before it starts.
struct RunningAgent {
  AgentRoot root{freePort()};
  std::optional<AgentProcess> process;

  std::vector<std::string> launcher;  // see AgentProcess
  std::function<void()> beforeLaunch;  // runs once the root is written, just before the start

  bool start(const Value::Dictionary& settings = {}, bool withLogin = true) {
    if (withLogin) TestLogin::store();
    PreferenceDomain domain(kPrefPaneDomain);
    for (const auto& [key, value] : settings) domain.setValue(key, value);
    if (beforeLaunch) beforeLaunch();
    process.emplace(launcher);
    return waitUntil([&] { return root.portFileExists(); }, 20);
  }
  uint16_t port() const { return root.port(); }
  std::string log() const { return root.log(); }
};

// key=value lines of a Python helper.
using Fields = std::map<std::string, std::string>;

// The key=value lines a command (a Python helper) prints; `exitStatus` receives its status.
inline Fields commandFields(const std::string& command, int* exitStatus = nullptr) {
  Fields fields;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return fields;
  char line[4096];
  while (::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (auto eq = text.find('='); eq != std::string::npos) fields[text.substr(0, eq)] = text.substr(eq + 1);
  }
  int status = ::pclose(pipe);
  if (exitStatus) *exitStatus = status;
  return fields;
}

// The relay, started on construction; its lines are read as it prints them.
class TlsRelay {
 public:
  // `requests`: sent in clear, one reply read after each; the last one asks for TLS.
  TlsRelay(uint16_t agentPort, const std::vector<Bytes>& requests, const std::vector<std::string>& options = {}) {
    std::string cmd = std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/agent/tls_session_relay.py' relay " +
                      std::to_string(agentPort) + " ";
    for (size_t i = 0; i < requests.size(); ++i) cmd += (i ? "," : "") + hexStringWithData(requests[i]);
    for (const std::string& o : options) cmd += " " + o;
    pipe_ = ::popen(cmd.c_str(), "r");
  }
  ~TlsRelay() {
    if (pipe_) ::pclose(pipe_);
    ::free(line_);
  }
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  // The value of `key`, reading lines until it came or the relay ended.
  std::optional<std::string> field(const std::string& key) {
    while (!fields_.count(key) && !fields_.count("error") && pipe_) {
      if (!readLine()) break;
    }
    auto it = fields_.find(key);
    return it == fields_.end() ? std::nullopt : std::optional(it->second);
  }
  // The negotiated protocol version, or the handshake's error.
  std::string handshakeOutcome() {
    while (!fields_.count("version") && !fields_.count("error") && pipe_) {
      if (!readLine()) break;
    }
    if (fields_.count("version")) return fields_["version"];
    return "error: " + (fields_.count("error") ? fields_["error"] : std::string("relay ended"));
  }
  // The header of the clear-text reply to the upgrade request.
  std::optional<DatagramHeader> clearReplyHeader() {
    auto hex = field("clear");
    if (!hex) return std::nullopt;
    auto bytes = dataFromHexString(*hex);
    if (!bytes || bytes->size() < kDatagramHeaderSize) return std::nullopt;
    return DatagramHeader::decode(std::span<const uint8_t, kDatagramHeaderSize>(bytes->data(), kDatagramHeaderSize));
  }
  // Connects the client to the relay's plain side.
  bool connect(ProtocolClient& client) {
    auto port = field("port");
    return port && client.connect("127.0.0.1", uint16_t(std::stoi(*port)));
  }

 private:
  bool readLine() {
    const ssize_t n = ::getline(&line_, &capacity_, pipe_);
    if (n <= 0) return false;
    std::string text(line_, size_t(n));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t eq = text.find('=');
    if (eq != std::string::npos) fields_[text.substr(0, eq)] = text.substr(eq + 1);
    return true;
  }

  FILE* pipe_ = nullptr;
  char* line_ = nullptr;
  size_t capacity_ = 0;
  Fields fields_;
};

// What the Python cryptography module reads in a certificate (DER or PEM bytes).
inline Fields inspectCertificate(const Bytes& certificate) {
  std::string cmd = std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/agent/tls_session_relay.py' inspect " +
                    hexStringWithData(certificate);
  Fields fields;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return fields;
  char* line = nullptr;
  size_t capacity = 0;
  while (::getline(&line, &capacity, pipe) > 0) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t eq = text.find('=');
    if (eq != std::string::npos) fields[text.substr(0, eq)] = text.substr(eq + 1);
  }
  ::free(line);
  ::pclose(pipe);
  return fields;
}

}  // namespace ha::test
