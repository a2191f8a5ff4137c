#pragma once
// Stores the agent's account in the form the agent reads (credentials.h), for the settings
// application and the development login of `make run`.
#include <string>
#include <string_view>

#include "agent/credentials.h"

namespace ha {

class PreferenceDomain;

// A password whose login digest keeps fewer bytes than this (its SHA-1 has a zero byte
// early on) is refused: clients send the digest only, so such a password is as weak as a
// text of that many bytes.
inline constexpr size_t kMinPasswordDigestBytes = 8;

// Empty when the pair may be stored, else why not.
std::string credentialProblem(std::string_view userName, std::string_view password);

// Checks the pair, then stores its entry in the domain. False, with the reason in *error,
// when the pair is refused or the domain cannot be written.
[[nodiscard]] bool writeStoredCredentials(PreferenceDomain& domain, std::string_view userName,
                                          std::string_view password, const CredentialSeedWords& words,
                                          const MachineIdentity& machine, std::string* error = nullptr);

}  // namespace ha
