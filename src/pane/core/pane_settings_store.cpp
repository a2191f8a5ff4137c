// Transport of the settings store: one request through the tool, judged as the settings
// application judges every reply.
#include <sys/random.h>
#include <unistd.h>

#include "agent/settings/agent_name.h"
#include "agent/settings/preference_keys.h"
#include "base/console_log.h"
#include "helper/helper_request.h"
#include "helper/preference_scope.h"
#include "pane/core/pane_settings_store.h"
#include "platform/machine_specific.h"
#include "platform/system_paths.h"

namespace ha {

namespace {

constexpr const char* kReadPrefsError = "readPrefs";
// Besides naming the operation in log lines, this text tells prepareAndRunAuthenticatedCommand
// that the request is a save.
constexpr const char* kWritePrefsError = "writePrefs";
constexpr const char* kRedacted = "<redacted>";

// Keys whose values open an account (the machine facts of the seed are public) or stand
// beside one.
bool isSealedKey(std::string_view key) {
  // The match is exact and by text. A new key that holds an account or a decoy must be added here,
  // or redactedDescription prints its value.
  for (const char* sealed : {prefkey::kStatistics, prefkey::kDynamicDNSStatistics, prefkey::kUserNameDecoy,
                             prefkey::kPasswordDecoy, prefkey::kDynamicDNSUserNameDecoy, prefkey::kDynamicDNSPasswordDecoy})
    if (key == sealed) return true;
  return false;
}

uint32_t systemRandom() {
  uint32_t value = 0;
  // With flags 0 the call can block until the kernel's pool is ready, and a signal can end it with
  // -1. Any result other than the full four bytes starts it again, so the initial zero is not
  // handed out after a failure.
  while (getrandom(&value, sizeof value, 0) != ssize_t(sizeof value)) {
  }
  return value;
}

// Used for log text only: the file behind the settings domain, named when a caller gives no path
// of its own.
std::string settingsErrorPath() { return SystemPaths::get(SystemPath::PrefsDir) + "/" + kPrefPaneDomain + ".plist"; }

// Fills in the names that reading and writing one value have in common; a write adds its value
// afterwards.
Value preferenceRequest(HelperTask task, const std::string& key, const std::string& appID, const std::string& user,
                        const std::string& host) {
  Value request = helperRequest(task);
  request.set(kHelperPrefKeyKey, Value(key));
  request.set(kHelperApplicationIDKey, Value(appID));
  request.set(kHelperUserNameKey, Value(user));
  request.set(kHelperHostNameKey, Value(host));
  return request;
}

}  // namespace

// Works on a copy, so the request or reply being logged keeps its real values.
std::string redactedDescription(const Value& dictionary) {
  if (!dictionary.isDictionary()) return dictionary.describe();
  Value copy = dictionary;
  const Value* key = copy.find(kHelperPrefKeyKey);
  // A write request carries the key's name in one entry and the value in another, so the name
  // decides whether the value is hidden. A read request has no value entry, and none is invented
  // for the log.
  if (key && key->isString() && isSealedKey(key->stringValue()) && copy.find(kHelperValueKey))
    copy.set(kHelperValueKey, Value(kRedacted));
  // A reply to a read holds the value under the key's own name, so here the entry names themselves
  // are checked.
  for (auto& [name, value] : copy.dictionaryValue())
    if (isSealedKey(name)) value = Value(kRedacted);
  return copy.describe();
}

PaneSettingsStore::PaneSettingsStore(SecureToolRunner& runner) : PaneSettingsStore(runner, Options{}) {}

// Each empty source gets its real counterpart, so a caller can replace just some of them. The beep
// and alert hooks may stay empty, which is why they are tested before each call.
PaneSettingsStore::PaneSettingsStore(SecureToolRunner& runner, Options options)
    : runner_(runner), options_(std::move(options)) {
  if (!options_.computerName) options_.computerName = &VLBMachineSpecific::computerName;
  if (!options_.hostAddresses) options_.hostAddresses = &hostIPv4Addresses;
  if (!options_.makeGUID) options_.makeGUID = &VLBMachineSpecific::generateGUID;
  if (!options_.machine) options_.machine = &MachineIdentity::current;
  if (!options_.seedWords) options_.seedWords = &CredentialSeedWords::configuredIfReadable;
  if (!options_.random) options_.random = &systemRandom;
  if (options_.publicTunablesPath.empty())
    options_.publicTunablesPath = SystemPaths::get(SystemPath::SupportDir) + "/ha_public.plist";
  if (options_.monitorPreferencesFolder.empty()) {
    // A uid without an account entry gets "/" in place of a home folder.
    auto account = accountById(getuid());
    options_.monitorPreferencesFolder = (account ? account->home : std::string("/")) + kUserPreferencesSubfolder;
  }
}

HelperReply PaneSettingsStore::prepareAndRunAuthenticatedCommand(const Value& request, const char* errorString,
                                                                 const std::string& errorPath, bool alertOnError) {
  const HelperReply reply = parseHelperReply(runner_.performCommandAuthenticated(request, true));
  // A change that was not saved says why and what to do, whatever kept it from the file.
  const bool save = std::string_view(errorString) == kWritePrefsError;
  // Does nothing for a read, so the cases below call it without asking which kind of request
  // failed.
  auto saveFailed = [&](const char* messageKey) {
    if (save && options_.alert && alertOnError) options_.alert(kSaveFailedTitle, messageKey);
  };
  const std::string path = errorPath.empty() ? settingsErrorPath() : errorPath;
  switch (reply.outcome) {
    // For a read this case is silent; the caller learns of it from the outcome alone.
    case HelperReply::Outcome::NoTool:
      saveFailed(kSaveFailedNoToolMessage);
      break;
    case HelperReply::Outcome::NotAuthorized:
      if (options_.beep) options_.beep();
      logError("Action could not be performed because authentication failed");
      saveFailed(kSaveFailedRefusedMessage);
      break;
    case HelperReply::Outcome::NoAnswer:
      // An unanswered read is quiet too, while an unanswered save is logged and shown to the user.
      if (!save) break;
      logError("The helper tool gave no answer to '%s' on '%s'", errorString, path.c_str());
      saveFailed(kSaveFailedToolErrorMessage);
      break;
    // The reply is logged first, then the request that led to it, both redacted. At most one alert
    // follows: a save gets its own text, anything else the general one.
    case HelperReply::Outcome::ToolError:
      logError(
          "An error occurred during the execution of the tool while attempting to execute command, '%s', on path, "
          "'%s'.\nError dictionary = %s",
          errorString, path.c_str(), redactedDescription(reply.dictionary).c_str());
      logError("[%s] Command dictionary: '%s'", options_.description.c_str(), redactedDescription(request).c_str());
      if (save)
        saveFailed(kSaveFailedToolErrorMessage);
      else if (options_.alert && alertOnError)
        options_.alert(kAuthenticatedCommandFailedTitle, kAuthenticatedCommandFailedMessage);
      break;
    case HelperReply::Outcome::Done:
      break;
  }
  return reply;
}

// The value comes back in the reply under the key's own name, which is where readPreference looks
// for it.
HelperReply PaneSettingsStore::preferencesforKey(const std::string& key, const std::string& appID,
                                                 const std::string& user, const std::string& host) {
  return prepareAndRunAuthenticatedCommand(preferenceRequest(HelperTask::ReadValue, key, appID, user, host),
                                           kReadPrefsError);
}

bool PaneSettingsStore::preferencesSetValue(const std::optional<Value>& value, const std::string& key,
                                            const std::string& appID, const std::string& user,
                                            const std::string& host) {
  // This return comes before the tool run, so no alert or log line goes with it.
  if (key.empty() || appID.empty() || user.empty() || host.empty()) return false;
  Value request = preferenceRequest(HelperTask::WriteValue, key, appID, user, host);
  // An absent value leaves the entry out instead of sending a null; writePreference treats the
  // success of such a request as the removal of the key.
  if (value) request.set(kHelperValueKey, *value);
  return prepareAndRunAuthenticatedCommand(request, kWritePrefsError).done();
}

PaneSettingsStore::Snapshot::Snapshot(PaneSettingsStore& store) : store_(store) {
  Value request = helperRequest(HelperTask::ReadDomain);
  request.set(kHelperApplicationIDKey, Value(kPrefPaneDomain));
  request.set(kHelperUserNameKey, Value(kPreferencesAnyUser));
  request.set(kHelperHostNameKey, Value(kPreferencesCurrentHost));
  // No alert: the reads one key at a time that follow a failure alert on their own.
  const HelperReply reply = store_.prepareAndRunAuthenticatedCommand(request, kReadPrefsError, std::string(), false);
  const Value* values = reply.answer(kHelperValuesKey);
  // An empty dictionary still counts as a snapshot, and every key then reads as Absent. Without a
  // dictionary in the answer snapshot_ stays unset, so readPreference goes on asking the tool.
  if (values && values->isDictionary()) store_.snapshot_ = values->dictionaryValue();
}

PaneSettingsStore::Snapshot::Snapshot(PaneSettingsStore& store, Value::Dictionary readWithoutTool) : store_(store) {
  store_.snapshot_ = std::move(readWithoutTool);
  store_.readOnly_ = true;
}

// The values and the write block live in the store, one of each, so the end of an inner snapshot
// would take them from an outer one as well.
PaneSettingsStore::Snapshot::~Snapshot() {
  store_.snapshot_.reset();
  store_.readOnly_ = false;
}

PreferenceRead PaneSettingsStore::readPreference(const std::string& key) {
  // A snapshot settles the read without the tool: a missing key is Absent, never Failed, and
  // failedReads_ does not move.
  if (snapshot_) {
    PreferenceRead read;
    auto it = snapshot_->find(key);
    read.outcome = it == snapshot_->end() ? PreferenceRead::Outcome::Absent : PreferenceRead::Outcome::Value;
    if (it != snapshot_->end()) read.value = it->second;
    return read;
  }
  const HelperReply reply = preferencesforKey(key, kPrefPaneDomain, kPreferencesAnyUser, kPreferencesCurrentHost);
  PreferenceRead read;
  // The result keeps its initial outcome, Failed. A caller that saw failedReads() at 4 before a
  // getter and 5 after it knows that the default it got hides a failure.
  if (!reply.done()) {
    ++failedReads_;
    return read;
  }
  const Value* value = reply.answer(key);
  read.outcome = value ? PreferenceRead::Outcome::Value : PreferenceRead::Outcome::Absent;
  if (value) read.value = *value;
  return read;
}

bool PaneSettingsStore::writePreference(const std::string& key, const std::optional<Value>& value) {
  // Returns before the tool is run, so a write blocked by a read-only snapshot shows no alert.
  if (readOnly_) return false;
  const bool written = preferencesSetValue(value, key, kPrefPaneDomain, kPreferencesAnyUser, kPreferencesCurrentHost);
  // The snapshot follows successful writes only. If it holds port 4000 and saving 5000 fails, the
  // getters go on answering 4000.
  if (snapshot_ && written) {
    if (value)
      (*snapshot_)[key] = *value;
    else
      snapshot_->erase(key);
  }
  return written;
}

}  // namespace ha
