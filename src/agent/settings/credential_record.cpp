/*
 * Builds and opens the enciphered account entries. Seed words and machine facts are joined into a
 * seed; the same seed must be given to the writing and the reading side, since it alone keys the
 * cipher. Writing goes from property list to XML to cipher, and reading undoes this in reverse,
 * reporting the stage that failed. The dynamic-DNS account takes the same path with other words
 * and field keys.
 */
#include "agent/settings/credential_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/general_cipher.h"
#include "base/plist.h"
#include "base/unique_fd.h"
#include "platform/env_file.h"
#include "platform/machine_specific.h"
#include "platform/system_paths.h"

namespace ha {
namespace {

// The entry is a handful of short strings; anything far larger is not ours.
constexpr size_t kMaxCredentialRecordBytes = size_t(64) << 10;
constexpr int64_t kCredentialRecordVersion = 1;

// An empty setting counts as unset, so configuration cannot blank a word of the seed.
std::string seedSettingOr(const std::string& file, const char* key, const std::string& fallback) {
  auto value = readEnvFileValue(file, key);
  return value && !value->empty() ? *value : fallback;
}

// The current date and time as the other platform's date objects print themselves.
std::string standardDateText() {
  time_t now = time(nullptr);
  struct tm utc;
  char text[40];
  // The fixed +0000 is right only because the time is broken down as UTC. With a four-digit year
  // the text takes 25 characters, well within the buffer; a failure gives an empty date and does
  // not stop the record.
  if (!gmtime_r(&now, &utc) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc) == 0) return {};
  return text;
}

}  // namespace

CredentialSeedWords CredentialSeedWords::builtIn() { return {"HalvoAgentAccount", "VellTechnologies", "NOMA", "NOSN"}; }

CredentialSeedWords CredentialSeedWords::configured() {
  const CredentialSeedWords b = builtIn();
  const std::string file = SystemPaths::get(SystemPath::MachineFactsOverride);
  return {seedSettingOr(file, "credential_seed_lead", b.lead), seedSettingOr(file, "credential_seed_middle", b.middle),
          seedSettingOr(file, "credential_missing_address", b.missingAddress),
          seedSettingOr(file, "credential_missing_serial", b.missingSerial)};
}

std::optional<CredentialSeedWords> CredentialSeedWords::configuredIfReadable() {
  const std::string file = SystemPaths::get(SystemPath::MachineFactsOverride);
  // Opened only to learn whether this process may read the file; the descriptor is not read from.
  // A file that does not exist is no obstacle, as the built-in words then apply for everyone.
  // O_NONBLOCK keeps the open from hanging should the path be a FIFO.
  UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd && errno != ENOENT && errno != ENOTDIR) return std::nullopt;
  return configured();
}

// The base comes by value, so the caller's words stay unchanged.
CredentialSeedWords ddnsAccountSeedWords(CredentialSeedWords base) {
  base.lead = "HalvoAgentDynamicDNS";
  base.middle = "VellTechnologiesDDNS";
  return base;
}

CredentialSeedWords ddnsAccountSeedWords() { return ddnsAccountSeedWords(CredentialSeedWords::configured()); }

// Nothing is cached here: a later call can find an address that an earlier one lacked, and the
// seed then changes with it.
MachineIdentity MachineIdentity::current() {
  return {VLBMachineSpecific::primaryMACAddress(), VLBMachineSpecific::machineSerialNumber()};
}

std::string credentialEntrySeed(const CredentialSeedWords& words, const MachineIdentity& machine) {
  // The two facts show their absence differently, the address by an empty optional and the serial
  // by an empty string. With words A, B and placeholders X, Y, no address and serial S, the seed
  // is "A.X.B.S".
  const std::string& address = machine.primaryMACAddress ? *machine.primaryMACAddress : words.missingAddress;
  const std::string& serial = machine.serialNumber.empty() ? words.missingSerial : machine.serialNumber;
  return words.lead + "." + address + "." + words.middle + "." + serial;
}

// The output is cleared before anything is checked, so a failed reading never leaves an earlier
// account in it. It must not be null.
EntryReading readCredentialRecord(const CredentialRecordFields& fields, const std::optional<Bytes>& entry,
                                  std::string_view seed, StoredCredentials* out) {
  *out = {};
  if (!entry) return EntryReading::Missing;
  const auto plain = VLBGeneralCipher(seed).decryptData(*entry);
  if (!plain) return EntryReading::Undecipherable;
  // The deciphered bytes are bounded before parsing: at most 65536 bytes and 8 levels of nesting.
  PlistReadLimits limits;
  limits.maxInputBytes = kMaxCredentialRecordBytes;
  limits.maxDepth = 8;
  const auto list = parsePropertyList(*plain, nullptr, nullptr, limits);
  if (!list || !list->isDictionary()) return EntryReading::NotAPropertyList;
  // A missing or non-string field leaves its text empty and the result is still Read, so a caller
  // that needs both texts must test them.
  if (const Value* v = list->find(fields.userNameKey); v && v->isString()) out->userName = v->stringValue();
  if (const Value* v = list->find(fields.passwordKey); v && v->isString()) out->password = v->stringValue();
  return EntryReading::Read;
}

std::optional<Bytes> makeCredentialRecord(const CredentialRecordFields& fields, std::string_view userName,
                                          std::string_view password, std::string_view seed) {
  Value list = Value::dictionary();
  list.set("dataVersion", Value(kCredentialRecordVersion));
  list.set("date", Value(standardDateText()));
  list.set(fields.userNameKey, Value(std::string(userName)));
  list.set(fields.passwordKey, Value(std::string(password)));
  // This is the processor time the process has used, not the time of day. Reading looks up only
  // the two account keys, so this value has no effect there.
  list.set("clock", Value(int64_t(clock())));
  const auto plain = writePropertyList(list, PlistFormat::XML);
  if (!plain) return std::nullopt;
  return VLBGeneralCipher(seed).encryptData(*plain);
}

// Folds every failure into nothing, for callers that need no reason. An entry that opens but lacks
// its fields still returns an account, with empty texts.
std::optional<StoredCredentials> readDDNSAccountEntry(const std::optional<Bytes>& entry, std::string_view seed) {
  StoredCredentials account;
  if (readCredentialRecord(kDDNSAccountFields, entry, seed, &account) != EntryReading::Read) return std::nullopt;
  return account;
}

}  // namespace ha
