#pragma once
// A preference domain in a temporary folder, a machine whose facts the test sets, and the
// reference writer of tests/agent/credential_oracle.py. The code is in credential_fixture.cpp,
// compiled once into the test support library.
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

std::string hexOf(std::string_view text);
std::string textOfHex(const std::string& hex);
std::vector<std::string> runCredentialOracle(const std::vector<std::string>& args);

// The reference's digest form and payload seed.
std::string referenceDigest(std::string_view text);
std::string referenceSeed(std::string_view password, std::string_view user);

// A login request with the reference's digests of a user name and password.
ProtocolRequest referenceLoginRequest(std::string_view user, std::string_view password);

// Connects to an agent on loopback and logs in with the reference's digests: the reply's
// error code, or nothing when no connection or no reply came within `seconds`.
std::optional<int64_t> referenceLogIn(ProtocolClient& client, uint16_t port, std::string_view user,
                                      std::string_view password, double seconds);

struct CredentialFixture {
  TempDir folder;
  PreferenceDomain domain{kPrefPaneDomain, folder.path().string()};
  MachineIdentity machine{"0A1B2C3D4E5F", "4C4C4544003A"};

  CredentialStore::Options options();

  // Writes the domain file with the reference writer; MAC and serial "-" mean unavailable.
  bool writeReferenceEntry(std::string_view user, std::string_view password, const std::string& mac,
                           const std::string& serial, const std::string& form = "xml");
};

}  // namespace ha::test
