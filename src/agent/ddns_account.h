#pragma once
// The dynamic-DNS account as the settings application stores it ("prefDynamicDNSStatisticskey"):
// a property list with the provider's user name and password, enciphered like the agent's
// own account but between two words of its own. It is deciphered only in memory and only
// when an update is due; neither value may reach the log.
#include <optional>
#include <string>
#include <string_view>

#include "agent/credentials.h"
#include "base/value.h"

namespace ha {

class Preferences;

inline constexpr const char* kDDNSAccountUserNameKey = "prefDynamicDNSUserNamekey";
inline constexpr const char* kDDNSAccountPasswordKey = "prefDynamicDNSPasswordkey";

// The seed words: the two words of this entry, the placeholders of the agent's account.
CredentialSeedWords ddnsAccountSeedWords();

// Deciphers an entry with `seed`: nothing when there is no entry or it cannot be read.
// Strings missing from a readable entry read as empty.
std::optional<StoredCredentials> readDDNSAccountEntry(const std::optional<Bytes>& entry, std::string_view seed);
// The entry for a pair (the settings application's side, and tests).
std::optional<Bytes> makeDDNSAccountEntry(std::string_view userName, std::string_view password, std::string_view seed);

// The stored account on this machine.
std::optional<StoredCredentials> preferenceDynamicDNSAccount(
    Preferences& preferences, const MachineIdentity& machine = MachineIdentity::current());

}  // namespace ha
