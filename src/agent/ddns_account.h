#pragma once
// The dynamic-DNS account as the settings application stores it ("prefDynamicDNSStatisticskey",
// format in agent/settings/credential_record.h). It is deciphered only in memory and only
// when an update is due; neither value may reach the log.
#include <optional>
#include <string>
#include <string_view>

#include "agent/credentials.h"
#include "base/value.h"

namespace ha {

class Preferences;

// The stored account on this machine.
std::optional<StoredCredentials> preferenceDynamicDNSAccount(
    Preferences& preferences, const MachineIdentity& machine = MachineIdentity::current());

}  // namespace ha
