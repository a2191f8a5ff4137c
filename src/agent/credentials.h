#pragma once
// The agent's one account, as the settings application stores it under one key of its
// preference domain (the entry's format: agent/settings/credential_record.h).
//
// What the agent uses is a snapshot: user name, password, their login digests and the
// payload-cipher seed, always taken from one reading of the entry, and replaced as a whole
// when the stored entry (or the machine facts its seed is built from) changes. None of
// these values may ever reach the log.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/settings/credential_record.h"
#include "base/value.h"

namespace ha {

class PreferenceDomain;

// The form in which clients send the user name and the password: the SHA-1 of the text's
// UTF-8 bytes up to its first zero byte, read as Mac OS Roman (in UTF-8 here).
std::string loginDigestText(std::string_view text);
// How many bytes that digest keeps (0..20): the bytes before the first zero byte.
size_t loginDigestLength(std::string_view text);

// The payload cipher's seed: the password scrambled with the user name as key, in
// upper-case hex; the empty text for an empty password.
std::string payloadCipherSeed(std::string_view password, std::string_view userName);

// One consistent reading of the stored account.
struct CredentialSnapshot {
  std::string userName;
  std::string password;
  std::string userNameDigest;  // loginDigestText(userName)
  std::string passwordDigest;  // loginDigestText(password)
  std::string payloadSeed;     // payloadCipherSeed(password, userName)
  EntryReading reading = EntryReading::Missing;
  // Counts the snapshots that differed from the one before (1 for the first).
  uint64_t generation = 0;

  // Logins are possible only with a user name, a password and a password digest that keeps
  // at least one byte: a password whose SHA-1 begins with a zero byte would otherwise log in
  // with the digest of the empty text.
  bool acceptsLogins() const { return !userName.empty() && !password.empty() && !passwordDigest.empty(); }
};

// Keeps the current snapshot of the stored account for the agent.
//
// current() never sleeps: it looks at the domain's file again and builds a new snapshot
// when the entry's bytes or the seed differ from those of the snapshot in hand. The machine
// facts behind the seed are read once and again only when the entry's bytes change or the
// network does (machineFactsMayHaveChanged), never per login: under a flood of connections
// reading them could fail for want of descriptors and refuse every login. The
// start-up reading, loadWaitingForHardware(), may sleep up to 29 seconds while the network
// hardware has not reported its address yet: call it only from a thread that holds no lock
// of the agent (the agent lock above all), before connections are accepted.
class CredentialStore {
 public:
  struct Options {
    std::function<MachineIdentity()> machine;    // default MachineIdentity::current
    std::function<CredentialSeedWords()> words;  // default CredentialSeedWords::configured
    std::function<void(double seconds)> sleep;   // default: the thread sleeps
    int attemptsWithoutAddress = 30;
  };

  explicit CredentialStore(PreferenceDomain& domain);
  CredentialStore(PreferenceDomain& domain, Options options);
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  // The first reading. While the entry cannot be deciphered and the hardware address is
  // unavailable, waits one second and tries again, up to the attempt limit in all.
  std::shared_ptr<const CredentialSnapshot> loadWaitingForHardware();
  // The snapshot for the stored entry as it is now.
  std::shared_ptr<const CredentialSnapshot> current();
  // The network changed: the next reading takes the machine facts afresh.
  void machineFactsMayHaveChanged();

 private:
  struct Source {
    std::optional<Bytes> entry;
    std::string seed;
    bool addressMissing = false;
    bool operator==(const Source&) const = default;
  };
  // Called with mutex_ held.
  Source readSource();
  std::shared_ptr<const CredentialSnapshot> publish(Source source);

  PreferenceDomain& domain_;
  Options options_;
  std::mutex mutex_;  // guards source_ and snapshot_; held through each reload
  std::optional<Source> source_;
  // The facts and the seed words last read (the words come from a machine-facts file).
  std::optional<MachineIdentity> machine_;
  std::optional<CredentialSeedWords> words_;
  std::shared_ptr<const CredentialSnapshot> snapshot_;
};

}  // namespace ha
