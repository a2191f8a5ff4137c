/*
 * Derives the entry's seed from the seed words and the machine identity, then reads the stored
 * account with it.
 */
#include "agent/ddns_account.h"

#include "agent/preferences.h"

namespace ha {

std::optional<StoredCredentials> preferenceDynamicDNSAccount(Preferences& preferences, const MachineIdentity& machine) {
  return readDDNSAccountEntry(preferences.preferenceDynamicDNSStatistics(),
                              credentialEntrySeed(ddnsAccountSeedWords(), machine));
}

}  // namespace ha
