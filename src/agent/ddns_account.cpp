#include "agent/ddns_account.h"

#include "agent/preferences.h"
#include "base/general_cipher.h"
#include "base/plist.h"

namespace ha {
namespace {
// A user name and a password; anything far larger is not ours.
constexpr size_t kMaxAccountPlistBytes = size_t(64) << 10;
}  // namespace

CredentialSeedWords ddnsAccountSeedWords() {
  CredentialSeedWords words = CredentialSeedWords::configured();
  words.lead = "HalvoAgentDynamicDNS";
  words.middle = "VellTechnologiesDDNS";
  return words;
}

std::optional<StoredCredentials> readDDNSAccountEntry(const std::optional<Bytes>& entry, std::string_view seed) {
  if (!entry) return std::nullopt;
  const auto plain = VLBGeneralCipher(seed).decryptData(*entry);
  if (!plain) return std::nullopt;
  PlistReadLimits limits;
  limits.maxInputBytes = kMaxAccountPlistBytes;
  limits.maxDepth = 8;
  const auto list = parsePropertyList(*plain, nullptr, nullptr, limits);
  if (!list || !list->isDictionary()) return std::nullopt;
  StoredCredentials account;
  if (const Value* v = list->find(kDDNSAccountUserNameKey); v && v->isString()) account.userName = v->stringValue();
  if (const Value* v = list->find(kDDNSAccountPasswordKey); v && v->isString()) account.password = v->stringValue();
  return account;
}

std::optional<Bytes> makeDDNSAccountEntry(std::string_view userName, std::string_view password, std::string_view seed) {
  Value list = Value::dictionary();
  list.set(kDDNSAccountUserNameKey, Value(std::string(userName)));
  list.set(kDDNSAccountPasswordKey, Value(std::string(password)));
  const auto plain = writePropertyList(list, PlistFormat::XML);
  if (!plain) return std::nullopt;
  return VLBGeneralCipher(seed).encryptData(*plain);
}

std::optional<StoredCredentials> preferenceDynamicDNSAccount(Preferences& preferences, const MachineIdentity& machine) {
  return readDDNSAccountEntry(preferences.preferenceDynamicDNSStatistics(),
                              credentialEntrySeed(ddnsAccountSeedWords(), machine));
}

}  // namespace ha
