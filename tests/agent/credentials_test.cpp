// labels: unit
#include "agent/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/credentials_writer.h"
#include "agent/login_checker.h"
#include "agent/preferences.h"
#include "base/general_cipher.h"
#include "platform/system_paths.h"
#include "credential_fixture.h"
#include "support/temp_root.h"

using ha::CredentialSnapshot;
using ha::CredentialStore;
using ha::EntryReading;
using ha::LoginChecker;
using ha::test::CredentialFixture;
using ha::test::referenceDigest;
using ha::test::referenceSeed;

namespace {

// Both equal the fixture's default machine facts, so an entry written with them can be read in a
// fixture whose machine was left alone.
constexpr const char* kMAC = "0A1B2C3D4E5F";
constexpr const char* kSerial = "4C4C4544003A";

}  // namespace

// Entries of the reference writer, for every combination of available machine facts and
// both property-list forms, read back with digest forms and seed equal to the reference's.
TEST(StoredCredentials, ReferenceEntriesAreReadAndTheirDigestFormsLogIn) {
  struct Case {
    const char* user;
    const char* password;
    const char* mac;     // "-": the hardware has not reported one
    const char* serial;  // "-": unknown
    const char* form;
  };
  // The escaped row holds UTF-8 sequences of two, three and four bytes, so digests and seed must
  // be computed over bytes, not characters.
  const Case cases[] = {
      {"alice", "correct horse", kMAC, kSerial, "xml"},
      {"alice", "correct horse", "-", kSerial, "binary"},
      {"bob", "s3cret-Passw0rd", kMAC, "-", "xml"},
      {"bob", "s3cret-Passw0rd", "-", "-", "binary"},
      {"J\xC3\xBCrgen \xE2\x82\xAC", "p\xC3\xA4ss \xF0\x9F\x94\x91 word", kMAC, kSerial, "binary"},
      // SHA-1 of this user name keeps 1 byte before a zero byte: compared up to there only.
      {"pw57", "a much longer password than the user name", kMAC, kSerial, "xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " mac " + c.mac + " serial " + c.serial + " " + c.form);
    CredentialFixture f;
    // The two absent facts take different forms: no address is an empty optional, while no serial
    // is an empty string. The reference writer gets "-" for both.
    f.machine = {std::string(c.mac) == "-" ? std::nullopt : std::optional<std::string>(c.mac),
                 std::string(c.serial) == "-" ? "" : c.serial};
    ASSERT_TRUE(f.writeReferenceEntry(c.user, c.password, c.mac, c.serial, c.form));
    CredentialStore store(f.domain, f.options());
    auto s = store.loadWaitingForHardware();
    EXPECT_EQ(s->reading, EntryReading::Read);
    EXPECT_EQ(s->userName, c.user);
    EXPECT_EQ(s->password, c.password);
    // These come from the Python script and not from the store, so an error shared by the store
    // and the checker cannot hide itself.
    const std::string userDigest = referenceDigest(c.user), passwordDigest = referenceDigest(c.password);
    EXPECT_EQ(s->userNameDigest, userDigest);
    EXPECT_EQ(s->passwordDigest, passwordDigest);
    EXPECT_EQ(s->payloadSeed, referenceSeed(c.password, c.user));
    EXPECT_TRUE(s->acceptsLogins());

    // The callback receives a duration and returns at once, so a refused login costs the test no
    // waiting time.
    LoginChecker checker(store, [](LoginChecker::Duration) {});
    EXPECT_TRUE(checker.check(userDigest, passwordDigest).accepted);
    EXPECT_FALSE(checker.check(userDigest, referenceDigest("wrong")).accepted);
    EXPECT_FALSE(checker.check(c.user, c.password).accepted) << "plain text is not the digest form";
  }
}

// The password is the data and the user name the key, so the length of the seed depends on the
// password alone.
TEST(StoredCredentials, PayloadSeedMatchesTheReference) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pass", "u"},                          // key shorter than the data: repeated
      {"password", ""},                       // empty key: the scramble's default key
      {"", "anyone"},                         // empty password: empty seed
      {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"},  // two UTF-8 bytes per character: two hex digits per byte
  };
  for (const auto& [password, user] : cases) {
    SCOPED_TRACE(password + " / " + user);
    const std::string seed = ha::payloadCipherSeed(password, user);
    EXPECT_EQ(seed, referenceSeed(password, user));
    // The third row pins the empty seed at 0 digits, and "pass" gives 8. The accented password is
    // 3 characters but 5 bytes, hence 10 digits, which a count by characters would miss.
    EXPECT_EQ(seed.size(), 2 * password.size());
  }
}

// The reverse of the first test: here the C++ writer makes the entry and Python reads it. Together
// they show that both sides agree on the format, not merely that each can read its own output.
TEST(StoredCredentials, OwnWriterEntriesAreReadByTheReference) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> machines = {{kMAC, kSerial},
                                                                                    {std::nullopt, ""}};
  // The second machine has neither fact, so writer and reader must fall back to the same
  // placeholder words for the entry to open.
  for (const auto& [mac, serial] : machines) {
    CredentialFixture f;
    f.machine = {mac, serial};
    ASSERT_TRUE(
        ha::writeStoredCredentials(f.domain, "carol", "Tr0ub4dor&3", ha::CredentialSeedWords::builtIn(), f.machine));
    auto lines =
        ha::test::runCredentialOracle({"read", f.domain.path(), mac.value_or("-"), serial.empty() ? "-" : serial});
    ASSERT_EQ(lines.size(), 1u);
    // The line is two hex fields with one space between them. Hex holds no space, so the first one
    // found is the separator even if the texts themselves contain some.
    const size_t space = lines[0].find(' ');
    EXPECT_EQ(ha::test::textOfHex(lines[0].substr(0, space)), "carol");
    EXPECT_EQ(ha::test::textOfHex(lines[0].substr(space + 1)), "Tr0ub4dor&3");
  }
}

// The writer refuses what the agent could not check safely, and leaves the stored login alone.
TEST(StoredCredentials, WriterRefusesEmptyAndWeakPasswords) {
  // The script is asked for passwords whose digests keep few bytes. What it returns is checked
  // against the C++ measure below before it is used.
  const auto startsWithZero = ha::test::runCredentialOracle({"weak", "pw", "1"});
  const auto keepsFewBytes = ha::test::runCredentialOracle({"weak", "x", "8"});
  ASSERT_EQ(startsWithZero.size(), 1u);
  ASSERT_EQ(keepsFewBytes.size(), 1u);
  // The password is the first word of the line; what follows the space is not needed here.
  const std::string zeroPassword = startsWithZero[0].substr(0, startsWithZero[0].find(' '));
  const std::string shortPassword = keepsFewBytes[0].substr(0, keepsFewBytes[0].find(' '));
  // Without these two checks a refusal further down could have some other cause than a weak
  // digest. The first password keeps 0 bytes, the second fewer than the minimum.
  ASSERT_EQ(ha::loginDigestLength(zeroPassword), 0u);
  ASSERT_LT(ha::loginDigestLength(shortPassword), ha::kMinPasswordDigestBytes);

  CredentialFixture f;
  const auto words = ha::CredentialSeedWords::builtIn();
  // A good login has to be stored first: "left alone" would prove little if the domain were empty
  // both before and after the refusals.
  ASSERT_TRUE(ha::writeStoredCredentials(f.domain, "dave", "first-password", words, f.machine));
  const auto before = f.domain.dataValue(ha::prefkey::kStatistics);
  struct Case {
    std::string user, password;
  };
  // Each row has one fault and is otherwise acceptable. The last needs its explicit length of 10
  // (3 letters, the zero byte, 6 letters); built from the literal alone, the string would end at
  // "nul" and the zero byte would never reach the writer.
  for (const Case& c : {Case{"", "valid-password"}, Case{"dave", ""}, Case{"dave", zeroPassword},
                        Case{"dave", shortPassword}, Case{"dave", std::string("nul\0inside", 10)}}) {
    SCOPED_TRACE(c.user + " / " + c.password);
    std::string error;
    EXPECT_FALSE(ha::writeStoredCredentials(f.domain, c.user, c.password, words, f.machine, &error));
    EXPECT_FALSE(error.empty());
    // Compared after each refusal, so a row that damaged the entry is named by its own trace.
    EXPECT_EQ(f.domain.dataValue(ha::prefkey::kStatistics), before);
  }
}

// With no user name, no password, or a password whose digest keeps no byte, no login
// passes, not even one that sends the matching (empty-text) digests.
TEST(StoredCredentials, UnusableStoredLoginsRefuseEveryLogin) {
  // The same request as in the writer's test, for a password whose digest keeps no byte at all.
  const auto zero = ha::test::runCredentialOracle({"weak", "pw", "1"});
  ASSERT_EQ(zero.size(), 1u);
  const std::string zeroPassword = zero[0].substr(0, zero[0].find(' '));
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> entry;  // nothing: no entry at all
    EntryReading reading;
  };
  const Case cases[] = {
      {"no entry", std::nullopt, EntryReading::Missing},
      {"empty user name", std::pair<std::string, std::string>{"", "valid-password"}, EntryReading::Read},
      {"empty password", std::pair<std::string, std::string>{"erin", ""}, EntryReading::Read},
      {"both empty", std::pair<std::string, std::string>{"", ""}, EntryReading::Read},
      {"password digest keeps no byte", std::pair<std::string, std::string>{"erin", zeroPassword}, EntryReading::Read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialFixture f;
    if (c.entry) {
      // The reference writer is used because the C++ writer refuses these logins, and so could not
      // put them into the domain.
      ASSERT_TRUE(f.writeReferenceEntry(c.entry->first, c.entry->second, kMAC, kSerial));
    }
    CredentialStore store(f.domain, f.options());
    LoginChecker checker(store, [](LoginChecker::Duration) {});
    // With no entry both texts are empty, so the first check below sends the digests of empty
    // text.
    const std::string user = c.entry ? c.entry->first : "", password = c.entry ? c.entry->second : "";
    // Reading and accepting are separate answers: an entry may decipher and parse well, giving
    // Read, and still hold a login that must not be usable.
    EXPECT_EQ(store.current()->reading, c.reading);
    EXPECT_FALSE(store.current()->acceptsLogins());
    EXPECT_FALSE(checker.check(referenceDigest(user), referenceDigest(password)).accepted);
    // Bare empty strings are tried as well as the digests of empty text, since a plain comparison
    // with empty stored fields would let them match.
    EXPECT_FALSE(checker.check("", "").accepted);
    EXPECT_FALSE(checker.check(referenceDigest(""), referenceDigest("")).accepted);
  }
}

TEST(StoredCredentials, DamagedEntriesReadAsNoLogin) {
  CredentialFixture f;
  // The seed for this very machine and the built-in words, so data encrypted with it does decipher
  // in the store. The last case depends on that to get past the cipher and fail only at parsing.
  const std::string seed = ha::credentialEntrySeed(ha::CredentialSeedWords::builtIn(), f.machine);
  const ha::VLBGeneralCipher cipher(seed);
  const std::string notAPlist = "not a property list";
  struct Case {
    const char* name;
    ha::Value stored;
    EntryReading reading;
  };
  // Each row gets one stage further than the one before: wrong type of value, a length the cipher
  // cannot take, a wrong seed, and finally good decryption of something that is no property list.
  const Case cases[] = {
      {"a string, not data", ha::Value(std::string("alice")), EntryReading::Missing},
      {"not whole blocks", ha::Value::data(ha::Bytes{1, 2, 3}), EntryReading::Undecipherable},
      {"another machine's seed", ha::Value::data(*ha::makeCredentialEntry("alice", "correct horse", seed + "X")),
       EntryReading::Undecipherable},
      {"not a property list",
       ha::Value::data(*cipher.encryptData({reinterpret_cast<const uint8_t*>(notAPlist.data()), notAPlist.size()})),
       EntryReading::NotAPropertyList},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row overwrites the same key, and the new store made next starts without a snapshot
    // from the previous row.
    ASSERT_TRUE(f.domain.setValue(ha::prefkey::kStatistics, c.stored));
    CredentialStore store(f.domain, f.options());
    auto s = store.current();
    EXPECT_EQ(s->reading, c.reading);
    EXPECT_FALSE(s->acceptsLogins());
    // A failed reading must leave no partly filled login behind, whatever stage it failed at.
    EXPECT_TRUE(s->userName.empty() && s->password.empty());
  }
}

// At boot the hardware address may come late: the start-up reading waits a second at a
// time (30 attempts in all) while the entry cannot be read with the placeholder seed.
TEST(StoredCredentials, StartupReadingWaitsForTheHardwareAddress) {
  struct Case {
    const char* name;
    int callsWithoutAddress;  // before the address appears
    std::optional<std::string> entryMAC;
    int sleeps;
    EntryReading reading;
  };
  // Three calls without an address mean three sleeps, and the fourth attempt reads. If it never
  // comes, 30 attempts have 29 sleeps between them, with none after the last. An entry written
  // with the placeholder opens at the first attempt, and a known address leaves nothing to wait
  // for.
  const Case cases[] = {
      {"address appears after three attempts", 3, kMAC, 3, EntryReading::Read},
      {"address never appears", 1000, kMAC, 29, EntryReading::Undecipherable},
      {"entry written without an address", 1000, std::nullopt, 0, EntryReading::Read},
      {"address known, entry unreadable: no wait", 0, std::string("FFFFFFFFFFFF"), 0, EntryReading::Undecipherable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialFixture f;
    ASSERT_TRUE(f.writeReferenceEntry("frank", "frank's password", c.entryMAC.value_or("-"), kSerial));
    int calls = 0, sleeps = 0;
    CredentialStore::Options o = f.options();
    o.machine = [&] {
      // The count is compared before it is raised, so a limit of 3 makes calls 0, 1 and 2 answer
      // without an address and the next one answer with it.
      return ha::MachineIdentity{calls++ < c.callsWithoutAddress ? std::nullopt : std::optional<std::string>(kMAC),
                                 kSerial};
    };
    o.sleep = [&](double seconds) {
      EXPECT_EQ(seconds, 1.0);
      ++sleeps;
    };
    CredentialStore store(f.domain, o);
    EXPECT_EQ(store.loadWaitingForHardware()->reading, c.reading);
    EXPECT_EQ(sleeps, c.sleeps);
    // An ordinary reading after start-up, which must not sleep even where the entry is still
    // unreadable.
    store.current();
    EXPECT_EQ(sleeps, c.sleeps) << "only the start-up reading waits";
  }
}

// User name, password, digests and seed change together, once per change of the entry.
TEST(StoredCredentials, SnapshotFollowsTheStoredEntry) {
  CredentialFixture f;
  ASSERT_TRUE(f.writeReferenceEntry("grace", "first password", kMAC, kSerial));
  CredentialStore::Options o = f.options();
  int machineReads = 0;
  // The initialiser copies the fixture's function before the assignment replaces it. Calling
  // o.machine from inside instead would make the counter call itself without end.
  o.machine = [&, facts = o.machine] {
    ++machineReads;
    return facts();
  };
  CredentialStore store(f.domain, o);
  const auto first = store.loadWaitingForHardware();
  EXPECT_EQ(first->generation, 1u);
  for (int login = 0; login < 5; ++login) EXPECT_EQ(store.current(), first) << "an unchanged entry keeps its snapshot";
  EXPECT_EQ(machineReads, 1) << "the machine facts are read once, not per login";

  ASSERT_TRUE(f.writeReferenceEntry("heidi", "second password", kMAC, kSerial, "binary"));
  // Nobody tells the store about the new entry; asking for the current snapshot is enough for it
  // to notice.
  const auto second = store.current();
  EXPECT_EQ(second->generation, 2u);
  EXPECT_EQ(second->userName, "heidi");
  EXPECT_EQ(second->password, "second password");
  EXPECT_EQ(second->userNameDigest, referenceDigest("heidi"));
  EXPECT_EQ(second->passwordDigest, referenceDigest("second password"));
  EXPECT_EQ(second->payloadSeed, referenceSeed("second password", "heidi"));
  EXPECT_EQ(first->userName, "grace") << "a snapshot in use never changes";

  // The same login written again in the other form: same account, same snapshot.
  ASSERT_TRUE(f.writeReferenceEntry("heidi", "second password", kMAC, kSerial, "xml"));
  // The stored bytes differ but the login they hold does not, so the generation stays at 2.
  EXPECT_EQ(store.current()->generation, 2u);

  // A new network card changes the seed once the network change is noticed: the entry no
  // longer reads on this machine.
  f.machine.primaryMACAddress = "0A1B2C3D4E60";
  // The fixture's function would already report the new address, but the store goes on using the
  // facts it read earlier until it is told.
  EXPECT_EQ(store.current()->generation, 2u);
  store.machineFactsMayHaveChanged();
  const auto third = store.current();
  EXPECT_EQ(third->generation, 3u);
  // The entry was written for the old address, so the seed made from the new one no longer opens
  // it, and the refusal takes effect as generation 3.
  EXPECT_FALSE(third->acceptsLogins());
}

TEST(StoredCredentials, SeedWordsAreAMachineFactsSetting) {
  ha::test::TempRoot root;
  const auto builtIn = ha::CredentialSeedWords::builtIn();
  // Read before the settings file is written, so all four words must be the built-in ones.
  auto configured = ha::CredentialSeedWords::configured();
  EXPECT_EQ(configured.lead, builtIn.lead);
  EXPECT_EQ(configured.middle, builtIn.middle);
  EXPECT_EQ(configured.missingAddress, builtIn.missingAddress);
  EXPECT_EQ(configured.missingSerial, builtIn.missingSerial);
  EXPECT_EQ(builtIn.missingAddress.size(), 4u);
  EXPECT_EQ(builtIn.missingSerial.size(), 4u);

  const std::filesystem::path facts = ha::SystemPaths::get(ha::SystemPath::MachineFactsOverride);
  std::filesystem::create_directories(facts.parent_path());
  // One word is plain, one quoted, one empty and the fourth is not mentioned, to cover each way a
  // setting can appear. The quotes are not part of the value read.
  ASSERT_TRUE(ha::test::writeTextFile(facts,
                                      "credential_seed_lead=Front\ncredential_missing_serial=\"NSER\"\n"
                                      "credential_seed_middle=\n"));
  configured = ha::CredentialSeedWords::configured();
  EXPECT_EQ(configured.lead, "Front");
  EXPECT_EQ(configured.middle, builtIn.middle) << "an empty setting keeps the built-in word";
  EXPECT_EQ(configured.missingSerial, "NSER");
  // Shows the order of the parts, lead, address, middle and serial, joined by dots. With neither
  // fact known both placeholders appear, and only the configured ones differ from the built-in
  // seed.
  EXPECT_EQ(ha::credentialEntrySeed(configured, {std::nullopt, ""}),
            "Front." + builtIn.missingAddress + "." + builtIn.middle + ".NSER");
}
