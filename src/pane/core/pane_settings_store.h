#pragma once
// The agent's settings as the settings application sees them: typed accessors over the
// settings domain (kPrefPaneDomain, any user, current host), each read or written one value
// at a time through the helper tool (tasks 5 and 6), since the domain is root's. Nothing is
// cached: every getter costs one tool run, every setter one more, each account setter two;
// only while a Snapshot is held do the getters answer from one read of the whole domain.
//
// A getter returns its key's default when the value is absent, of another type than the
// key's (a boolean is no number, a number no boolean), or when the read failed: the tool
// did not run, refused (beep and a log line) or reported an error (two log lines and the
// alert). A write that fails, whatever the reason, shows the save alert of its reason. The
// two accounts are sealed with credential_record.h's seeds; their records and the decoys
// beside them are written to the log as "<redacted>".
//
// Two switches of the monitor live in the user's own domain and are read and written
// directly, without the tool.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/settings/credential_record.h"
#include "base/value.h"
#include "helper/helper_reply.h"
#include "platform/preference_domain.h"
#include "pane/core/secure_tool_runner.h"

namespace ha {

// The monitor's own domain, in the user's preferences folder.
inline constexpr const char* kMonitorPreferenceDomain = "com.velltechnologies.backgrounder.HAMonitorBackgrounder";
inline constexpr const char* kAutomaticallyCheckForUpdatesKey = "prefAutomaticallyCheckForUpdateskey";
inline constexpr const char* kPostNotificationsKey = "prefPostNotificationskey";

// Texts of the alert shown when the tool reports an error (string-table keys).
inline constexpr const char* kAuthenticatedCommandFailedTitle = "AUTHENTICATED_COMMAND_FAILED_TITLE";
inline constexpr const char* kAuthenticatedCommandFailedMessage = "AUTHENTICATED_COMMAND_FAILED_MSG";
// Texts of the alert shown when a change was not saved: the tool refused (the right was
// refused or ran out), reported an error or gave no answer, or could not be run at all.
inline constexpr const char* kSaveFailedTitle = "SAVE_FAILED_TITLE";
inline constexpr const char* kSaveFailedRefusedMessage = "SAVE_FAILED_REFUSED_MSG";
inline constexpr const char* kSaveFailedToolErrorMessage = "SAVE_FAILED_TOOL_ERROR_MSG";
inline constexpr const char* kSaveFailedNoToolMessage = "SAVE_FAILED_NO_TOOL_MSG";

// How one read through the tool ended.
struct PreferenceRead {
  enum class Outcome {
    Value,   // the key holds `value`
    Absent,  // the tool answered, without error, that the key holds nothing
    Failed,  // no answer: not authorized, the tool's error, no reply
  };
  Outcome outcome = Outcome::Failed;
  Value value;
};

class PaneSettingsStore {
 public:
  struct Options {
    std::function<void()> beep;
    std::function<void(const std::string& titleKey, const std::string& messageKey)> alert;
    std::function<std::optional<std::string>()> computerName;    // VLBMachineSpecific::computerName
    std::function<std::vector<std::string>()> hostAddresses;     // hostIPv4Addresses
    std::function<std::string()> makeGUID;                       // VLBMachineSpecific::generateGUID
    std::function<MachineIdentity()> machine;                    // MachineIdentity::current
    std::function<std::optional<CredentialSeedWords>()> seedWords;  // configuredIfReadable
    std::function<uint32_t()> random;                            // getrandom
    std::string publicTunablesPath;        // SupportDir/ha_public.plist
    std::string monitorPreferencesFolder;  // <home>/.config/halvoagent/prefs
    std::string description = "PaneSettingsStore";  // names this object in log lines
  };

  explicit PaneSettingsStore(SecureToolRunner& runner);
  PaneSettingsStore(SecureToolRunner& runner, Options options);

  // Transport. The reply, judged, in every case; beeps, logs and alerts as said above (the
  // alert only when `alertOnError`: a caller with a better text shows its own). `errorPath`
  // names the file the request is about in the log (the settings domain's when empty).
  HelperReply prepareAndRunAuthenticatedCommand(const Value& request, const char* errorString,
                                                const std::string& errorPath = std::string(), bool alertOnError = true);
  HelperReply preferencesforKey(const std::string& key, const std::string& appID, const std::string& user,
                                const std::string& host);
  // Nothing is sent when a name is empty. True when the tool reported success.
  bool preferencesSetValue(const std::optional<Value>& value, const std::string& key, const std::string& appID,
                           const std::string& user, const std::string& host);
  // One value of the agent's domain.
  PreferenceRead readPreference(const std::string& key);
  // True when written. A failure is shown to the user by the tool run itself (its alert), so
  // a setter has nothing more to report; the answer serves callers that go on only after it.
  bool writePreference(const std::string& key, const std::optional<Value>& value);
  // Reads that failed so far: a caller compares it around a getter to learn whether the
  // getter's answer is a default standing in for a failure.
  uint64_t failedReads() const { return failedReads_; }

  // Every value of the settings domain read in one tool run (task 7). While a snapshot is
  // held, the getters answer from it (and the setters keep it up to date) instead of
  // running the tool once per key: a refresh of the window reads nearly every key. When
  // the read fails (a tool that does not know the task, a refusal), there is no snapshot
  // and the getters read one key at a time, as without it. Snapshots do not nest.
  class Snapshot {
   public:
    explicit Snapshot(PaneSettingsStore& store);
    // The domain as this user read it without the tool (its file is readable here): the
    // getters answer from it and, while it is held, the setters write nothing.
    Snapshot(PaneSettingsStore& store, Value::Dictionary readWithoutTool);
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    bool taken() const { return store_.snapshot_.has_value(); }

   private:
    PaneSettingsStore& store_;
  };

  uint16_t preferencePortType();
  void setPreferencePortType(uint16_t type);
  uint16_t preferencePort();
  void setPreferencePort(uint16_t port);
  std::string preferenceAgentName();
  void setPreferenceAgentName(const std::string& name);
  uint16_t preferenceRecentConnectionsLimit();
  void setPreferenceRecentConnectionsLimit(uint16_t limit);
  uint16_t preferenceRecentErrorsLimit();
  void setPreferenceRecentErrorsLimit(uint16_t limit);
  float preferenceClientTimeout();
  void setPreferenceClientTimeout(float seconds);
  bool preferenceRequireSecureConnections();
  void setPreferenceRequireSecureConnections(bool require);
  bool preferenceBackwardsCompatibleSecurity();
  void setPreferenceBackwardsCompatibleSecurity(bool compatible);
  bool preferenceUseVolumeWhitelist();
  void setPreferenceUseVolumeWhitelist(bool use);
  Value::Array preferenceVolumeWhitelist();
  void setPreferenceVolumeWhitelist(const Value::Array& entries);
  bool preferenceUseDefaultUserPath();
  void setPreferenceUseDefaultUserPath(bool use);
  std::string preferenceDefaultUserPath();
  void setPreferenceDefaultUserPath(const std::string& path);
  bool preferenceUseDirectoryServices();
  void setPreferenceUseDirectoryServices(bool use);
  bool preferenceLimitToDomains();
  void setPreferenceLimitToDomains(bool limit);
  Value::Array preferenceDirectoryServicesDomains();
  void setPreferenceDirectoryServicesDomains(const Value::Array& domains);
  uint16_t preferenceEncryptionStrength();
  void setPreferenceEncryptionStrength(uint16_t bits);
  bool preferenceConfigureRouter();
  void setPreferenceConfigureRouter(bool configure);
  uint16_t preferenceWANPort();
  void setPreferenceWANPort(uint16_t port);
  bool preferenceUseDynamicDNS();
  void setPreferenceUseDynamicDNS(bool use);
  uint16_t preferenceDynamicDNSService();
  void setPreferenceDynamicDNSService(uint16_t service);
  std::optional<std::string> preferenceDynamicDNSHostName();
  void setPreferenceDynamicDNSHostName(const std::string& hostName);
  std::optional<std::string> preferenceIgnoredUpdateVersion();
  void setPreferenceIgnoredUpdateVersion(const std::optional<std::string>& version);  // nothing removes it
  std::optional<std::string> preferenceCustomDownloadFolder();
  void setPreferenceCustomDownloadFolder(const std::optional<std::string>& folder);  // nothing removes it
  // The stored identifier; after a read that answered without one, a new one, stored at
  // once. The empty text when the read failed.
  std::string preferenceAgentID();
  void setPreferenceUpdateLastCheckedDate(double secondsSince2001);
  void setPreferenceAgentStatus(bool run);

  // The two accounts: nothing when there is none, it cannot be opened, or the read failed.
  // The user-name argument of the password getters is not used.
  std::optional<std::string> preferenceUserName();
  std::optional<std::string> preferencePasswordForUserName(const std::string& userName);
  // Each rewrites the whole record: the name setter keeps the stored password, the
  // password setter stores the name it is given. Nothing is written when the other field's
  // read failed or the seed's words cannot be read.
  void setPreferenceUserName(const std::string& userName);
  void setPreferencePassword(const std::string& password, const std::string& userName);
  std::optional<std::string> preferenceDynamicDNSUserName();
  std::optional<std::string> preferenceDynamicDNSPasswordForUserName(const std::string& userName);
  void setPreferenceDynamicDNSUserName(const std::string& userName);
  void setPreferenceDynamicDNSPassword(const std::string& password, const std::string& userName);

  // The monitor's switches (the user's own domain).
  bool preferenceAutomaticallyCheckForUpdates();
  void setPreferenceAutomaticallyCheckForUpdates(bool check);
  bool preferencePostNotifications();
  void setPreferencePostNotifications(bool post);

  // The decoy for a value: random text as long as the value (in UTF-16 units) over the 62
  // letters and digits, scrambled with a random key of kDecoyKeyLength such letters.
  Bytes decoyFor(const std::string& value);
  static constexpr size_t kDecoyKeyLength = 16;

  // Which account a record holds (its keys and seed words); defined with the accounts.
  struct Account;

 private:
  enum class AccountRead { Failed, None, Read };
  AccountRead readAccount(const Account& account, StoredCredentials* out);
  void writeAccount(const Account& account, const std::string& userName, const std::string& password,
                    const char* decoyKey, const std::string& decoyOf);
  std::optional<std::string> accountSeed(const Account& account);
  std::optional<std::string> legacyDefaultUserPath();
  std::optional<int32_t> numberOf(const std::string& key);
  std::optional<bool> booleanOf(const std::string& key);
  std::optional<std::string> stringOf(const std::string& key);
  std::optional<Value::Array> arrayOf(const std::string& key);
  void writeInteger(const std::string& key, int32_t value);
  void writeBoolean(const std::string& key, bool value);
  void writeString(const std::string& key, const std::optional<std::string>& value);
  PreferenceDomain& monitorDomain();

  SecureToolRunner& runner_;
  Options options_;
  std::optional<PreferenceDomain> monitorDomain_;
  uint64_t failedReads_ = 0;
  std::optional<Value::Dictionary> snapshot_;
  bool readOnly_ = false;  // a snapshot read without the tool is held
};

// A request or reply for the log: the records and decoys read "<redacted>".
std::string redactedDescription(const Value& dictionary);

}  // namespace ha
