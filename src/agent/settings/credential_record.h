#pragma once
// The two enciphered accounts of the settings domain: the agent's login
// ("prefStatisticskey") and the dynamic-DNS account ("prefDynamicDNSStatisticskey"). Each
// is an XML property list ("dataVersion" 1, "date", the user name, the password, "clock")
// enciphered whole with the payload cipher, seeded from the machine's hardware address
// and serial number between two fixed words of its own. The settings application writes
// them as a user and the agent reads them as root: both build the same seed from
// world-readable facts. Neither the seed, the user name nor the password may reach a log.
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"

namespace ha {

// Keys of the plain property list inside the agent's entry.
inline constexpr const char* kCredentialUserNameKey = "prefUserNamekey";
inline constexpr const char* kCredentialPasswordKey = "prefPasswordkey";
// And inside the dynamic-DNS entry.
inline constexpr const char* kDDNSAccountUserNameKey = "prefDynamicDNSUserNamekey";
inline constexpr const char* kDDNSAccountPasswordKey = "prefDynamicDNSPasswordkey";

// The words around the machine facts in the entry's seed. They must be the same in every
// program that writes or reads the entry; a machine-facts setting may name others
// (credential_seed_lead, credential_seed_middle, credential_missing_address,
// credential_missing_serial), otherwise the built-in ones below apply.
struct CredentialSeedWords {
  std::string lead;
  std::string middle;
  std::string missingAddress;  // stands for an unavailable hardware address
  std::string missingSerial;   // stands for an unavailable serial number

  static CredentialSeedWords builtIn();
  // The machine-facts setting, each word falling back to the built-in one when unset or empty.
  static CredentialSeedWords configured();
  // The same, but nothing when the machine-facts file exists and this process cannot read
  // it: a writer must not fall back to the built-in words then, or the agent (root, which
  // reads the file) could not open what it wrote.
  static std::optional<CredentialSeedWords> configuredIfReadable();
};

// The dynamic-DNS entry's words: two of its own, the placeholders of `base`.
CredentialSeedWords ddnsAccountSeedWords(CredentialSeedWords base);
CredentialSeedWords ddnsAccountSeedWords();  // over CredentialSeedWords::configured()

// The machine facts the seed is built from.
struct MachineIdentity {
  std::optional<std::string> primaryMACAddress;  // nothing while the hardware has not reported it
  std::string serialNumber;                      // empty when unknown

  // Read now from the machine (VLBMachineSpecific).
  static MachineIdentity current();
};

// "lead.address.middle.serial", placeholders standing in for the missing facts.
std::string credentialEntrySeed(const CredentialSeedWords& words, const MachineIdentity& machine);

struct StoredCredentials {
  std::string userName;
  std::string password;
};

// Which account an entry holds: the keys of its two fields.
struct CredentialRecordFields {
  const char* userNameKey;
  const char* passwordKey;
};
inline constexpr CredentialRecordFields kAgentLoginFields{kCredentialUserNameKey, kCredentialPasswordKey};
inline constexpr CredentialRecordFields kDDNSAccountFields{kDDNSAccountUserNameKey, kDDNSAccountPasswordKey};

// The outcome of deciphering one entry value.
enum class EntryReading {
  Read,     // deciphered and parsed; strings that were missing read as empty
  Missing,  // no entry, or not data
  Undecipherable,
  NotAPropertyList,
};

// Deciphers and parses an entry's bytes (nothing: no entry, or one that is not data).
EntryReading readCredentialRecord(const CredentialRecordFields& fields, const std::optional<Bytes>& entry,
                                  std::string_view seed, StoredCredentials* out);
// The enciphered entry for a pair; nothing when it cannot be made.
std::optional<Bytes> makeCredentialRecord(const CredentialRecordFields& fields, std::string_view userName,
                                          std::string_view password, std::string_view seed);

// The agent's entry.
inline EntryReading readCredentialEntry(const std::optional<Bytes>& entry, std::string_view seed,
                                        StoredCredentials* out) {
  return readCredentialRecord(kAgentLoginFields, entry, seed, out);
}
inline std::optional<Bytes> makeCredentialEntry(std::string_view userName, std::string_view password,
                                                std::string_view seed) {
  return makeCredentialRecord(kAgentLoginFields, userName, password, seed);
}

// The dynamic-DNS entry: nothing when there is none or it cannot be read.
std::optional<StoredCredentials> readDDNSAccountEntry(const std::optional<Bytes>& entry, std::string_view seed);
inline std::optional<Bytes> makeDDNSAccountEntry(std::string_view userName, std::string_view password,
                                                 std::string_view seed) {
  return makeCredentialRecord(kDDNSAccountFields, userName, password, seed);
}

}  // namespace ha
