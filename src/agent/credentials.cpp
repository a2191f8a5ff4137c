/*
 * Turns the stored login entry into an immutable snapshot that callers share by pointer.
 * readSource() gathers the entry's bytes and the seed that deciphers them, and publish() builds a
 * new snapshot only when these lead to a different account. Both work under mutex_, on the cached
 * machine facts and the last source. Start-up goes through loadWaitingForHardware(), later
 * readings through current().
 */
#include "agent/credentials.h"

#include <chrono>
#include <thread>
#include <utility>

#include "agent/preferences.h"
#include "base/console_log.h"
#include "base/general_cipher.h"
#include "base/plist.h"
#include "base/string_additions.h"
#include "platform/preference_domain.h"

namespace ha {
namespace {

// Called only for a snapshot that refuses logins. The last reason is reached when the entry was
// read and neither text is empty, which leaves an empty password digest as the cause.
const char* unusableReason(const CredentialSnapshot& s) {
  switch (s.reading) {
    case EntryReading::Missing:
      return "no login is stored";
    case EntryReading::Undecipherable:
      return "the stored login cannot be deciphered on this machine";
    case EntryReading::NotAPropertyList:
      return "the stored login is damaged";
    case EntryReading::Read:
      break;
  }
  if (s.userName.empty() || s.password.empty()) return "the stored user name or password is empty";
  return "the stored password cannot be checked safely; store another one";
}

}  // namespace

std::string loginDigestText(std::string_view text) {
  const std::string_view cString = text.substr(0, text.find('\0'));
  // A failed hash gives the empty text, which for a password makes acceptsLogins() false.
  return VLBGeneralCipher::hashString(cString, VLBGeneralCipher::kSchemeSHA1, 20).value_or("");
}

size_t loginDigestLength(std::string_view text) {
  const std::string_view cString = text.substr(0, text.find('\0'));
  const auto digest = VLBGeneralCipher::hashData({reinterpret_cast<const uint8_t*>(cString.data()), cString.size()},
                                                 VLBGeneralCipher::kSchemeSHA1);
  if (!digest) return 0;
  // Counts up to the first zero byte: a digest starting 3A 7F 00 gives 2, one starting with 00
  // gives 0, and one without zero bytes its full 20.
  size_t n = 0;
  while (n < digest->size() && (*digest)[n] != 0) ++n;
  return n;
}

std::string payloadCipherSeed(std::string_view password, std::string_view userName) {
  return hexStringWithData(encryptedDataUsingKey(password, userName));
}

CredentialStore::CredentialStore(PreferenceDomain& domain) : CredentialStore(domain, Options{}) {}

CredentialStore::CredentialStore(PreferenceDomain& domain, Options options)
    : domain_(domain), options_(std::move(options)) {
  if (!options_.machine) options_.machine = &MachineIdentity::current;
  if (!options_.words) options_.words = &CredentialSeedWords::configured;
  if (!options_.sleep)
    options_.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
}

CredentialStore::Source CredentialStore::readSource() {
  Source s;
  if (auto v = domain_.copyValue(prefkey::kStatistics); v && v->isData()) s.entry = v->dataValue();
  // The facts are read again on the first reading, after machineFactsMayHaveChanged(), and when
  // the entry's bytes differ from the last published ones; an entry that appears or vanishes
  // counts as different.
  if (!machine_ || !words_ || !source_ || source_->entry != s.entry) {
    machine_ = options_.machine();
    words_ = options_.words();
  }
  s.addressMissing = !machine_->primaryMACAddress.has_value();
  s.seed = credentialEntrySeed(*words_, *machine_);
  return s;
}

// Called with mutex_ held.
std::shared_ptr<const CredentialSnapshot> CredentialStore::publish(Source source) {
  if (source_ && *source_ == source) return snapshot_;
  StoredCredentials stored;
  auto next = std::make_shared<CredentialSnapshot>();
  next->reading = readCredentialEntry(source.entry, source.seed, &stored);
  source_ = std::move(source);
  // The bytes or the seed changed but the account did not, for instance when the same login was
  // stored again. The new source is remembered, yet the old snapshot and its generation stay, so
  // nobody takes this for a new login.
  if (snapshot_ && snapshot_->reading == next->reading && snapshot_->userName == stored.userName &&
      snapshot_->password == stored.password)
    return snapshot_;
  next->userName = std::move(stored.userName);
  next->password = std::move(stored.password);
  next->userNameDigest = loginDigestText(next->userName);
  next->passwordDigest = loginDigestText(next->password);
  next->payloadSeed = payloadCipherSeed(next->password, next->userName);
  next->generation = snapshot_ ? snapshot_->generation + 1 : 1;
  // Logged once for each new snapshot, not for each refused login, because an unchanged account
  // has returned above.
  if (!next->acceptsLogins())
    logError("Every login is refused: %s.", unusableReason(*next));
  else if (snapshot_)
    logf("The stored login changed: it applies to the next login and to connections accepted from now on.");
  snapshot_ = std::move(next);
  return snapshot_;
}

// One reload at a time, so that an older reading never replaces a newer one.
std::shared_ptr<const CredentialSnapshot> CredentialStore::current() {
  std::lock_guard lock(mutex_);
  return publish(readSource());
}

// Only drops the cache; the next readSource() fetches the facts and rebuilds the seed, and
// publish() then sees whether it differs.
void CredentialStore::machineFactsMayHaveChanged() {
  std::lock_guard lock(mutex_);
  machine_.reset();
  words_.reset();
}

std::shared_ptr<const CredentialSnapshot> CredentialStore::loadWaitingForHardware() {
  for (int attempt = 1;; ++attempt) {
    // Each attempt looks again: the hardware may have reported its address meanwhile.
    if (attempt > 1) machineFactsMayHaveChanged();
    // The lock covers only the reading and is released before the sleep, so current() is not
    // blocked for the whole wait.
    Source source;
    {
      std::lock_guard lock(mutex_);
      source = readSource();
    }
    StoredCredentials ignored;
    // Waiting helps only an entry that fails to decipher while the address is missing; an absent
    // or damaged one is published at once. With the default limit of 30, attempts 1 to 29 may each
    // sleep a second, and attempt 30 publishes whatever it finds.
    const bool waitForAddress =
        source.addressMissing && attempt < options_.attemptsWithoutAddress &&
        readCredentialEntry(source.entry, source.seed, &ignored) == EntryReading::Undecipherable;
    if (!waitForAddress) {
      std::lock_guard lock(mutex_);
      return publish(std::move(source));
    }
    if (attempt == 1) logf("Waiting for the network hardware before reading the stored login.");
    options_.sleep(1.0);
  }
}

}  // namespace ha
