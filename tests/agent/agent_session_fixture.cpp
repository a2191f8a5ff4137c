/*
 * Builds the agent tests' requests, starts an agent process with a stored login, and reads what
 * Python helpers print. A test usually calls RunningAgent::start, which returns once the port file
 * exists, and then logIn, whose arguments are digests of the same user and password that
 * TestLogin::store wrote. TlsRelay keeps a helper running behind a pipe: its queries share one map
 * of key=value lines and read further only while the wanted key has not come.
 */
#include "agent_session_fixture.h"

#include <gtest/gtest.h>

namespace ha::test {

ProtocolRequest agentRequest(FourCC code, Value arguments, SerializationMode mode) {
  ProtocolRequest r;
  r.command = code.value;
  r.arguments = std::move(arguments);
  // Without arguments the data format stays at the request's own default.
  if (!r.arguments.isNull()) r.dataFormat = kFormatPropertyList;
  r.replyMode = mode;
  return r;
}

void TestLogin::store() {
  PreferenceDomain domain(kPrefPaneDomain);
  // Read before the credential oracle runs, because the oracle is handed this domain's file; the
  // port is put back afterwards.
  const Value port = domain.copyValue("prefPortkey").value_or(Value());
  runCredentialOracle({"entry", domain.path(), hexOf(kUser), hexOf(kPassword), "-", "-", "xml"});
  if (!port.isNull() && !PreferenceDomain(kPrefPaneDomain).setValue("prefPortkey", port))
    ADD_FAILURE() << "the port setting could not be put back";
}

Value TestLogin::arguments() {
  return Value::dictionary({{"uNam", Value(loginDigestText(kUser))}, {"uPwd", Value(loginDigestText(kPassword))}});
}

std::string TestLogin::seed() { return referenceSeed(kPassword, kUser); }

bool logIn(ProtocolClient& client, uint16_t port) {
  // A client that is already connected keeps its connection, so a login can also go through a
  // relay joined with TlsRelay::connect.
  if (!client.isConnected() && !client.connect("127.0.0.1", port)) return false;
  auto reply = client.call(agentRequest(FourCC("LOGN"), TestLogin::arguments()));
  return reply && reply->header.errCode == 0;
}

bool RunningAgent::start(const Value::Dictionary& settings, bool withLogin) {
  // The login comes first, so that an entry in `settings` with the same key replaces what it
  // stored. Both are written before the process starts.
  if (withLogin) TestLogin::store();
  PreferenceDomain domain(kPrefPaneDomain);
  for (const auto& [key, value] : settings)
    if (!domain.setValue(key, value)) return false;
  if (beforeLaunch) beforeLaunch();
  process.emplace(launcher);
  return waitUntil([&] { return root.portFileExists(); }, 20);
}

Fields commandFields(const std::string& command, int* exitStatus) {
  Fields fields;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return fields;
  char line[4096];
  while (::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // Splits at the first equals sign: "a=b=c" gives key "a" and value "b=c". Lines without one
    // are skipped, and a repeated key keeps its last value.
    if (auto eq = text.find('='); eq != std::string::npos) fields[text.substr(0, eq)] = text.substr(eq + 1);
  }
  // This is a wait status, not the bare exit code: on Linux an exit with 1 arrives as 256. If
  // popen failed, `exitStatus` is left untouched.
  int status = ::pclose(pipe);
  if (exitStatus) *exitStatus = status;
  return fields;
}

TlsRelay::TlsRelay(uint16_t agentPort, const std::vector<Bytes>& requests, const std::vector<std::string>& options) {
  std::string cmd = std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/agent/tls_session_relay.py' relay " +
                    std::to_string(agentPort) + " ";
  // Hex joined by commas without spaces, so the shell passes all requests as one argument.
  for (size_t i = 0; i < requests.size(); ++i) cmd += (i ? "," : "") + hexStringWithData(requests[i]);
  for (const std::string& o : options) cmd += " " + o;
  pipe_ = ::popen(cmd.c_str(), "r");
}

TlsRelay::~TlsRelay() {
  // Waits for the relay process to end.
  if (pipe_) ::pclose(pipe_);
  ::free(line_);
}

std::optional<std::string> TlsRelay::field(const std::string& key) {
  // Lines read on the way to `key` stay in the map for later calls. An "error" line also ends the
  // wait, since the key may then never come.
  while (!fields_.count(key) && !fields_.count("error") && pipe_) {
    if (!readLine()) break;
  }
  auto it = fields_.find(key);
  return it == fields_.end() ? std::nullopt : std::optional(it->second);
}

std::string TlsRelay::handshakeOutcome() {
  while (!fields_.count("version") && !fields_.count("error") && pipe_) {
    if (!readLine()) break;
  }
  if (fields_.count("version")) return fields_["version"];
  return "error: " + (fields_.count("error") ? fields_["error"] : std::string("relay ended"));
}

std::optional<DatagramHeader> TlsRelay::clearReplyHeader() {
  auto hex = field("clear");
  if (!hex) return std::nullopt;
  auto bytes = dataFromHexString(*hex);
  // The header is decoded from a fixed-size span, so fewer bytes must be turned away first.
  if (!bytes || bytes->size() < kDatagramHeaderSize) return std::nullopt;
  return DatagramHeader::decode(std::span<const uint8_t, kDatagramHeaderSize>(bytes->data(), kDatagramHeaderSize));
}

bool TlsRelay::connect(ProtocolClient& client) {
  auto port = field("port");
  return port && client.connect("127.0.0.1", uint16_t(std::stoi(*port)));
}

bool TlsRelay::readLine() {
  // getline allocates and grows `line_`, which is reused for each line and freed in the
  // destructor.
  const ssize_t n = ::getline(&line_, &capacity_, pipe_);
  if (n <= 0) return false;
  std::string text(line_, size_t(n));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t eq = text.find('=');
  if (eq != std::string::npos) fields_[text.substr(0, eq)] = text.substr(eq + 1);
  // True even for a line without an equals sign, so that callers read on; false means the output
  // ended.
  return true;
}

Fields inspectCertificate(const Bytes& certificate) {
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
