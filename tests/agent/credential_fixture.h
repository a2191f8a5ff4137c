#pragma once
// A preference domain in a temporary folder, a machine whose facts the test sets, and the
// reference writer of tests/agent/credential_oracle.py.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../base/python_oracle.h"
#include "agent/credentials.h"
#include "base/string_additions.h"
#include "platform/preference_domain.h"
#include "support/protocol_client.h"
#include "support/temp_dir.h"

namespace ha::test {

inline std::string hexOf(std::string_view text) {
  return hexStringWithData({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

inline std::string textOfHex(const std::string& hex) {
  if (hex == "-") return {};
  auto bytes = dataFromHexString(hex);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<bad hex>");
}

inline std::vector<std::string> runCredentialOracle(const std::vector<std::string>& args) {
  return runOracle("../agent/credential_oracle.py", args);
}

// The reference's digest form and payload seed.
inline std::string referenceDigest(std::string_view text) {
  auto lines = runCredentialOracle({"digest", hexOf(text)});
  return lines.empty() ? "<oracle failed>" : textOfHex(lines[0]);
}
inline std::string referenceSeed(std::string_view password, std::string_view user) {
  auto lines = runCredentialOracle({"seed", hexOf(password), hexOf(user)});
  return lines.empty() ? "<oracle failed>" : (lines[0] == "-" ? "" : lines[0]);
}

// A login request with the reference's digests of a user name and password.
inline ProtocolRequest referenceLoginRequest(std::string_view user, std::string_view password) {
  ProtocolRequest logIn;
  logIn.command = FourCC("LOGN").value;
  logIn.dataFormat = kFormatPropertyList;
  logIn.arguments = Value::dictionary({{"uNam", Value(referenceDigest(user))}, {"uPwd", Value(referenceDigest(password))}});
  return logIn;
}

// Connects to an agent on loopback and logs in with the reference's digests: the reply's
// error code, or nothing when no connection or no reply came within `seconds`.
inline std::optional<int64_t> referenceLogIn(ProtocolClient& client, uint16_t port, std::string_view user,
                                             std::string_view password, double seconds) {
  if (!client.connect("127.0.0.1", port, seconds)) return std::nullopt;
  auto reply = client.call(referenceLoginRequest(user, password), seconds);
  if (!reply) return std::nullopt;
  return int64_t(reply->header.errCode);
}

struct CredentialFixture {
  TempDir folder;
  PreferenceDomain domain{kPrefPaneDomain, folder.path().string()};
  MachineIdentity machine{"0A1B2C3D4E5F", "4C4C4544003A"};

  CredentialStore::Options options() {
    CredentialStore::Options o;
    o.machine = [this] { return machine; };
    o.words = &CredentialSeedWords::builtIn;
    o.sleep = [](double) {};
    return o;
  }

  // Writes the domain file with the reference writer; MAC and serial "-" mean unavailable.
  bool writeReferenceEntry(std::string_view user, std::string_view password, const std::string& mac,
                           const std::string& serial, const std::string& form = "xml") {
    runCredentialOracle({"entry", domain.path(), hexOf(user), hexOf(password), mac, serial, form});
    return runCredentialOracle({"read", domain.path(), mac, serial}).size() == 1;
  }
};

}  // namespace ha::test
