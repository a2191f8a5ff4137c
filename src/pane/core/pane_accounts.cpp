// The two sealed accounts of the settings store and the decoys written beside them.
#include "agent/settings/preference_keys.h"
#include "base/console_log.h"
#include "base/string_additions.h"
#include "pane/core/pane_settings_store.h"

namespace ha {

// What the shared read and write code needs to know of one account: the key of its sealed record,
// the keys of its two decoys and the record's field layout. `dynamicDNS` only selects which seed
// words are used.
struct PaneSettingsStore::Account {
  const char* recordKey;
  const char* userNameDecoyKey;
  const char* passwordDecoyKey;
  CredentialRecordFields fields;
  bool dynamicDNS;
};

namespace {

constexpr PaneSettingsStore::Account kAgentLoginAccount{prefkey::kStatistics, prefkey::kUserNameDecoy,
                                                       prefkey::kPasswordDecoy, kAgentLoginFields, false};
constexpr PaneSettingsStore::Account kDynamicDNSAccount{prefkey::kDynamicDNSStatistics,
                                                       prefkey::kDynamicDNSUserNameDecoy,
                                                       prefkey::kDynamicDNSPasswordDecoy, kDDNSAccountFields, true};

constexpr std::string_view kDecoyLetters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The length the other platform gives a string: UTF-16 units.
size_t utf16Length(std::string_view text) {
  // Counts lead bytes only: "aé" is 3 bytes and gives 2 units. A four-byte character needs a
  // surrogate pair in UTF-16 and so counts 2.
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace

// Encrypts random letters under a random key that is not kept. Of the real value only its length
// in UTF-16 units goes in.
Bytes PaneSettingsStore::decoyFor(const std::string& value) {
  auto letters = [this](size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += kDecoyLetters[options_.random() % kDecoyLetters.size()];
    return text;
  };
  std::string text = letters(utf16Length(value));
  return encryptedDataUsingKey(text, letters(kDecoyKeyLength));
}

// Mixes the account's words with the machine value. Gives nothing when the words cannot be read,
// and each caller has to handle that.
std::optional<std::string> PaneSettingsStore::accountSeed(const Account& account) {
  auto words = options_.seedWords();
  if (!words) return std::nullopt;
  return credentialEntrySeed(account.dynamicDNS ? ddnsAccountSeedWords(*words) : *words, options_.machine());
}

// Failed is kept for a preference read that gave no answer. An absent key, a value that is not
// data, missing seed words and a record that does not open all give None. The user name setters
// depend on the difference: they stop at Failed but go on to write after None.
PaneSettingsStore::AccountRead PaneSettingsStore::readAccount(const Account& account, StoredCredentials* out) {
  PreferenceRead read = readPreference(account.recordKey);
  if (read.outcome == PreferenceRead::Outcome::Failed) return AccountRead::Failed;
  if (read.outcome == PreferenceRead::Outcome::Absent || !read.value.isData()) return AccountRead::None;
  auto seed = accountSeed(account);
  if (!seed) return AccountRead::None;
  return readCredentialRecord(account.fields, read.value.dataValue(), *seed, out) == EntryReading::Read
             ? AccountRead::Read
             : AccountRead::None;
}

// User name and password are sealed in one record, so changing either one writes both again.
// `decoyKey` and `decoyOf` name the single decoy to renew, that of the field which changed.
void PaneSettingsStore::writeAccount(const Account& account, const std::string& userName, const std::string& password,
                                     const char* decoyKey, const std::string& decoyOf) {
  auto seed = accountSeed(account);
  std::optional<Bytes> record = seed ? makeCredentialRecord(account.fields, userName, password, *seed) : std::nullopt;
  if (!seed) {
    // The agent reads the machine-facts file as root; built-in words here would seal a
    // record it cannot open.
    logError("The account was not stored: this user cannot read the machine-facts settings (make the file 0644).");
    if (options_.alert) options_.alert(kAuthenticatedCommandFailedTitle, kAuthenticatedCommandFailedMessage);
    return;
  }
  // When no record could be made, neither key is touched: the old record and the old decoy both
  // stay.
  if (!record) return;
  writePreference(decoyKey, Value::data(decoyFor(decoyOf)));
  writePreference(account.recordKey, Value::data(*record));
}

std::optional<std::string> PaneSettingsStore::preferenceUserName() {
  StoredCredentials stored;
  // Failed and None both come out as nothing, so a caller cannot tell an unanswered read from a
  // missing account.
  if (readAccount(kAgentLoginAccount, &stored) != AccountRead::Read) return std::nullopt;
  return stored.userName;
}

// The user name passed in is ignored: the store holds one login, and its password is returned
// whatever name is asked for.
std::optional<std::string> PaneSettingsStore::preferencePasswordForUserName(const std::string&) {
  StoredCredentials stored;
  if (readAccount(kAgentLoginAccount, &stored) != AccountRead::Read) return std::nullopt;
  return stored.password;
}

// A failed read of the stored password writes nothing: an empty one would replace it.
void PaneSettingsStore::setPreferenceUserName(const std::string& userName) {
  StoredCredentials stored;
  if (readAccount(kAgentLoginAccount, &stored) == AccountRead::Failed) return;
  writeAccount(kAgentLoginAccount, userName, stored.password, kAgentLoginAccount.userNameDecoyKey, userName);
}

// Does not read the old record: the user name given here replaces the stored one, so the caller
// must pass the name that is to stay.
void PaneSettingsStore::setPreferencePassword(const std::string& password, const std::string& userName) {
  writeAccount(kAgentLoginAccount, userName, password, kAgentLoginAccount.passwordDecoyKey, password);
}

std::optional<std::string> PaneSettingsStore::preferenceDynamicDNSUserName() {
  StoredCredentials stored;
  if (readAccount(kDynamicDNSAccount, &stored) != AccountRead::Read) return std::nullopt;
  return stored.userName;
}

// As with the agent's login, the name argument plays no part in the lookup.
std::optional<std::string> PaneSettingsStore::preferenceDynamicDNSPasswordForUserName(const std::string&) {
  StoredCredentials stored;
  if (readAccount(kDynamicDNSAccount, &stored) != AccountRead::Read) return std::nullopt;
  return stored.password;
}

void PaneSettingsStore::setPreferenceDynamicDNSUserName(const std::string& userName) {
  StoredCredentials stored;
  // The password must be carried over from the old record; after a failed read it is unknown, and
  // writing would lose it.
  if (readAccount(kDynamicDNSAccount, &stored) == AccountRead::Failed) return;
  writeAccount(kDynamicDNSAccount, userName, stored.password, kDynamicDNSAccount.userNameDecoyKey, userName);
}

// The caller supplies the user name here too, and it is sealed again along with the new password.
void PaneSettingsStore::setPreferenceDynamicDNSPassword(const std::string& password, const std::string& userName) {
  writeAccount(kDynamicDNSAccount, userName, password, kDynamicDNSAccount.passwordDecoyKey, password);
}

}  // namespace ha
