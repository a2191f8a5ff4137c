/*
 * Lets the credential tests compare against a separate Python script: text goes to it as hex,
 * answers come back as lines, and "-" stands for empty text. The login helpers build on its
 * digests, and the fixture stores an entry in its temporary domain and reads it back.
 */
#include "credential_fixture.h"

namespace ha::test {

std::string hexOf(std::string_view text) {
  return hexStringWithData({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::string textOfHex(const std::string& hex) {
  // Hex that does not decode becomes a visible marker, so it cannot pass for empty text in a
  // comparison.
  if (hex == "-") return {};
  auto bytes = dataFromHexString(hex);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<bad hex>");
}

std::vector<std::string> runCredentialOracle(const std::vector<std::string>& args) {
  return runOracle("../agent/credential_oracle.py", args);
}

std::string referenceDigest(std::string_view text) {
  auto lines = runCredentialOracle({"digest", hexOf(text)});
  return lines.empty() ? "<oracle failed>" : textOfHex(lines[0]);
}

std::string referenceSeed(std::string_view password, std::string_view user) {
  auto lines = runCredentialOracle({"seed", hexOf(password), hexOf(user)});
  // The seed stays in hex, unlike the digest above; only the "-" mark is translated.
  return lines.empty() ? "<oracle failed>" : (lines[0] == "-" ? "" : lines[0]);
}

ProtocolRequest referenceLoginRequest(std::string_view user, std::string_view password) {
  ProtocolRequest logIn;
  logIn.command = FourCC("LOGN").value;
  logIn.dataFormat = kFormatPropertyList;
  logIn.arguments = Value::dictionary({{"uNam", Value(referenceDigest(user))}, {"uPwd", Value(referenceDigest(password))}});
  return logIn;
}

std::optional<int64_t> referenceLogIn(ProtocolClient& client, uint16_t port, std::string_view user,
                                      std::string_view password, double seconds) {
  if (!client.connect("127.0.0.1", port, seconds)) return std::nullopt;
  auto reply = client.call(referenceLoginRequest(user, password), seconds);
  if (!reply) return std::nullopt;
  return int64_t(reply->header.errCode);
}

CredentialStore::Options CredentialFixture::options() {
  CredentialStore::Options o;
  // Reads the member at each call, so a test may change the machine after making a store; the
  // fixture must outlive that store.
  o.machine = [this] { return machine; };
  o.words = &CredentialSeedWords::builtIn;
  o.sleep = [](double) {};
  return o;
}

bool CredentialFixture::writeReferenceEntry(std::string_view user, std::string_view password, const std::string& mac,
                                            const std::string& serial, const std::string& form) {
  runCredentialOracle({"entry", domain.path(), hexOf(user), hexOf(password), mac, serial, form});
  // The writing run's output is not looked at; one line read back with the same facts is the proof
  // of success.
  return runCredentialOracle({"read", domain.path(), mac, serial}).size() == 1;
}

}  // namespace ha::test
