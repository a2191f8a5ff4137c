// The lifecycle's start in its order: the settings read, the clock watch, the settings every
// file manager starts with, the snapshot tracker and the change journals, then the server.
#include "agent/agent_lifecycle.h"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "agent/agent_lock.h"
#include "agent/agent_login.h"
#include "agent/agent_status_queue.h"
#include "agent/default_user_path_check.h"
#include "agent/running_summary.h"
#include "agent/support_folder.h"
#include "base/console_log.h"
#include "base/decode_budget.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/core/resource_image_budget.h"
#include "filemanager/core/session_descriptors.h"
#include "filemanager/macfs/change_journal.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/ops/copies_under_way.h"
#include "filemanager/snapshot_tracker.h"
#include "net/command_server_connection.h"
#include "net/service_publisher.h"
#include "platform/bundle.h"
#include "platform/clock_watch.h"
#include "platform/file_utilities.h"
#include "platform/ipv4_watch.h"
#include "platform/machine_specific.h"
#include "platform/preference_domain.h"
#include "platform/system_paths.h"

namespace {

// An absent list is null, as the file manager expects.
ha::Value listOrNull(const std::optional<std::vector<std::string>>& list) {
  if (!list) return ha::Value();
  ha::Value::Array out(list->begin(), list->end());
  return ha::Value(std::move(out));
}

// Seconds on the steady clock, which does not jump when the system time is set; only differences
// between two readings mean anything.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace ha {

AgentLifecycle::AgentLifecycle(Bundle& bundle, AgentStatusQueue& status, SessionBooks& books, bool consoleLogOnStderr)
    : bundle_(bundle), status_(status), books_(books), consoleLogOnStderr_(consoleLogOnStderr) {}

AgentLifecycle::~AgentLifecycle() = default;

// The clock watch, the address watch and the pending folder check go before the shutdown, because
// the callbacks set up here reach back into this object. Each watch may be absent: it is not
// started in every run, and a clock watch that failed to start is dropped.
void AgentLifecycle::stop() {
  if (clockWatch_) clockWatch_->stop();
  if (ipv4Watch_) ipv4Watch_->stop();
  defaultUserPathCheck_.reset();
  shutdownWithWait(true);
}

void AgentLifecycle::establishLogFile() {
  MutexLock g(logfileRefreshLock_);
  reopenLogFile();
}

// Takes no lock itself: establishLogFile calls it with logfileRefreshLock_ held, and another
// caller must hold that lock as well.
void AgentLifecycle::reopenLogFile() {
  if (!consoleLogOnStderr_) {
    ha::redirectConsoleLoggingToPath(ha::SystemPaths::get(ha::SystemPath::LogDir) + "/" + ha::kConsoleLogFileName);
  }
  // The time is noted even when the log stays on stderr and nothing was reopened.
  lastLogfileRefresh_ = steadySeconds();
}

// Must run before start(), which uses the support folder, preferences and tunables set here. The
// log file comes first so that the failures below are logged in it. A folder that cannot be
// prepared is logged and the reading goes on.
void AgentLifecycle::readSettings(std::optional<std::string> approvedAppPath, std::optional<std::string> clientID) {
  establishLogFile();
  auto version = bundle_.infoValue("CFBundleShortVersionString");
  ha::logf("%s v%s Init.", ha::kAgentProgramName, version ? version->stringValue().c_str() : "?");

  approvedAppPath_ = std::move(approvedAppPath);
  clientInstanceID_ = std::move(clientID);
  supportFolder_ = ha::sharedSupportFolder(bundle_);
  if (!ha::prepareSupportFolder(supportFolder_)) {
    ha::logError("Could not prepare the support folder %s.", supportFolder_.c_str());
  }
  // The folder is emptied at each start, so nothing may be kept there from one run to the next.
  std::string why;
  if (!ha::makeEmptyPrivateFolder(ha::SystemPaths::get(ha::SystemPath::TemporaryItemsDir), &why))
    ha::logError("Could not prepare the folder of temporary items: %s", why.c_str());
  {
    // Copies an earlier run was writing when it ended abruptly: never seen whole, removed.
    auto shared = VLFileManager::sharedFileManager();
    ha::ops::removeLeftoverCopies(*shared, shared->store());
  }
  domain_ = std::make_unique<ha::PreferenceDomain>(ha::kPrefPaneDomain);
  // This path is built from supportFolder_, so the folder must be known by now; the preferences
  // and the tunables are both given the same file.
  std::string publicPath = supportFolder_ + "/" + ha::kPublicTunablesFileName;
  preferences_ = std::make_unique<ha::Preferences>(*domain_, publicPath);
  tunables_ = ha::initPublicPlist(bundle_.pathForResource(ha::kTunablesResourceName).value_or(""), publicPath);
  // Megabytes become bytes by the shift: 64 gives 67,108,864. Widening to 64 bits first keeps 4096
  // and more from overflowing. A setting of 0 leaves the capacity as it was, and the same holds
  // for the resource fork budget below.
  if (tunables_.decodeBudgetMegabytes > 0) ha::decodeBudget().setCapacity(uint64_t(tunables_.decodeBudgetMegabytes) << 20);
  if (tunables_.resourceForkBudgetMegabytes > 0)
    ha::resourceImageBudget().setCapacity(uint64_t(tunables_.resourceForkBudgetMegabytes) << 20);
  ha::SessionDescriptors::setCap(tunables_.sessionDescriptorLimit);
  ha::macfs::LinuxStore::setVolumeSearchBound(tunables_.referenceSearchLimit);
}

// Settings, snapshot tracker, journals and credentials are dealt with before startup(), so they
// are in place when it runs. If startup() fails, the port is reported as in use and no address
// watch is started.
void AgentLifecycle::start(Parts parts) {
  parts_.emplace(parts);
  startClockWatch();
  applyFileManagerSettings();
  globalSnapshotTracker_ = VLSnapshotTracker::initWithDataStore(supportFolder_ + "/" + ha::kSnapshotStoreFileName);
  startChangeJournals();

  parts_->login.loadCredentials();
  if (startup()) {
    auto name = VLBMachineSpecific::computerName();
    // A name of just ".local" has nothing before the suffix, so it counts as having no computer
    // name.
    if (name && *name == ".local") recordRecentError(ha::RecentError::NoComputerName);
    if (tunables_.autoBounce) startIpv4Watch();
  } else {
    postPortInUse();
  }
}

// Copies the preferences into members first and then passes those members to the shared file
// manager. A preference that is switched off leaves its member untouched, and listOrNull later
// turns an unset list into null.
void AgentLifecycle::applyFileManagerSettings() {
  // With a key, picks that entry's string; with a null key, the entry itself is the string.
  // Missing and non-string values are skipped, so the result can be shorter than the input: two
  // entries of which one lacks "volumePath" give one path.
  auto strings = [](const ha::Value::Array& entries, const char* key) {
    std::vector<std::string> out;
    for (const ha::Value& entry : entries) {
      const ha::Value* v = key ? entry.find(key) : &entry;
      if (v && v->isString()) out.push_back(v->stringValue());
    }
    return out;
  };
  directoryServiceAware_ = preferences_->preferenceUseDirectoryServices();
  if (preferences_->preferenceLimitToDomains()) {
    directoryServiceDomains_ = strings(preferences_->preferenceDirectoryServicesDomains(), nullptr);
  }
  if (preferences_->preferenceUseVolumeWhitelist()) {
    auto list = preferences_->preferenceVolumeWhitelist();
    // An empty whitelist is treated like none at all, so the file manager gets null instead of an
    // empty array.
    if (!list.empty()) additionalVolumeWhitelist_ = strings(list, "volumePath");
  }
  if (preferences_->preferenceUseDefaultUserPath()) {
    std::string folder = preferences_->preferenceDefaultUserPath();
    // A folder that exists now is taken at once; otherwise a check on the main run loop keeps the
    // matter open, and the path stays unset until it reports the folder found.
    if (ha::isExistingFolder(folder)) {
      defaultUserPath_ = folder;
    } else {
      // Logins read the path on their own threads, under the agent lock.
      auto found = [this](const std::string& folder) {
        ha::AgentLockHold hold;
        defaultUserPath_ = folder;
      };
      auto gaveUp = [this] { recordRecentError(ha::RecentError::InvalidDefaultUserPath); };
      // The handlers capture this object, so the check must not outlive it; stop() drops it.
      defaultUserPathCheck_ = std::make_unique<ha::DefaultUserPathCheck>(
          *preferences_, ha::RunLoop::main(), ha::DefaultUserPathCheck::Handlers{found, gaveUp});
      defaultUserPathCheck_->schedule();
    }
  }
  // The shared manager keeps these start-up values; a default folder found later reaches
  // only the sessions that log in afterwards.
  VLFileManager::sharedFileManager()->updateSettings(
      [this](VLFileManager::Settings& s) { fileManagerSettingsInto(s); });
}

// Sessions get the snapshot tracker on top of the settings they share with the shared manager,
// whose own update in applyFileManagerSettings does not set it.
void AgentLifecycle::sessionSettingsInto(ha::FileManagerSettings& s) const {
  s.snapshotTracker = globalSnapshotTracker_;
  fileManagerSettingsInto(s);
}

// The one place where members become file manager settings, used for sessions and the shared
// manager alike. Callers on login threads need the agent lock, since the folder check may write
// defaultUserPath_ meanwhile.
void AgentLifecycle::fileManagerSettingsInto(ha::FileManagerSettings& s) const {
  s.directoryServiceAware = directoryServiceAware_;
  s.directoryServiceDomains = listOrNull(directoryServiceDomains_);
  s.additionalVolumeBlacklist = listOrNull(tunables_.additionalVolumeBlacklist);
  s.additionalVolumeWhitelist = listOrNull(additionalVolumeWhitelist_);
  s.defaultUserPath = defaultUserPath_;
}

// Call only while runningServer_ is set: it is dereferenced without a test.
void AgentLifecycle::fillServerSummary(ha::RunningSummarySnapshot& s) {
  VLNCommandServerConnection& server = *runningServer_;
  s.startTime = startTime_;
  s.abnormalStartup = abnormalStartup_;
  s.lastCrashTime = lastCrashTime_;
  s.serviceName = preferenceAgentName();
  s.hostName = server.localHostNameString().value_or("");
  s.primaryAddress = server.localPrimaryAddressString().value_or("");
  s.allAddresses = server.localIPAddresses();
  s.port = server.port();
  s.fullDiskAccess = VLFileManager::hasFullDiskAccess();
  ha::Value record = server.introspectionRecord();
  // A record that is not a dictionary leaves the field as the caller passed it.
  if (record.isDictionary()) s.introspection = record.dictionaryValue();
}

// --- Clock

void AgentLifecycle::startClockWatch() {
  clockWatch_ = std::make_unique<ha::ClockWatch>();
  // A watch that cannot start is dropped and the agent runs on without it; time zone changes then
  // no longer trigger tzset() from here.
  if (!clockWatch_->start(ha::RunLoop::main(), [this](ha::ClockWatch::Change) { systemClockOrTimeZoneDidChange(); })) {
    clockWatch_.reset();
  }
}

void AgentLifecycle::systemClockOrTimeZoneDidChange() {
  // Local times in the log and the status files follow the new zone from now on.
  ::tzset();
}

void AgentLifecycle::recordRecentError(ha::RecentError error) {
  ha::logf("Recent error %d: %s", ha::recentErrorRow(error).code, ha::recentErrorMessage(bundle_, error).c_str());
  // Written on the status queue: no file is written under the agent lock.
  status_.post([error](ha::AgentStatusSink& s) { s.recordRecentError(error, {}); });
}

// Passes on whether a server exists, which is the condition fillServerSummary depends on.
void AgentLifecycle::queueStatusWrite() {
  status_.writeRunningSummary(runningServer_ != nullptr);
}

void AgentLifecycle::startChangeJournals() {
  ha::macfs::JournalStoreLimits limits;
  // Widened before the shift, as for the budgets: 256 megabytes give 268,435,456 bytes. The days
  // below become hours, so 7 gives 168.
  limits.maxBytes = uint64_t(tunables_.fsJournalMaxMegabytes) << 20;
  limits.keepUnseen = std::chrono::hours(24) * tunables_.fsJournalKeepDays;
  // HALVOAGENT_JOURNAL_VOLUMES, when set, names the only mount points whose file systems get
  // a journal (colon-separated): the tests' agents keep to their own volumes with it.
  std::optional<std::set<std::string>> onlyAt;
  if (const char* only = std::getenv("HALVOAGENT_JOURNAL_VOLUMES")) {
    // A variable that is set but empty still yields a set, an empty one, which differs from the
    // absent set of an unset variable.
    onlyAt.emplace();
    // Empty pieces are skipped: "/a::/b" gives "/a" and "/b". At the last piece no colon is left,
    // so both minimums stop at the end of the text; removing more than remains would be undefined.
    for (std::string_view rest = only; !rest.empty();) {
      const size_t colon = std::min(rest.find(':'), rest.size());
      if (colon) onlyAt->emplace(rest.substr(0, colon));
      rest.remove_prefix(std::min(colon + 1, rest.size()));
    }
  }
  // HALVOAGENT_JOURNAL_NO_FANOTIFY, when set, makes the journals do without fanotify, as
  // where the system refuses it (the tests of the inotify fallback).
  if (::secure_getenv("HALVOAGENT_JOURNAL_NO_FANOTIFY")) ha::macfs::ChangeJournals::shared().refuseFanotify();
  // Refusing fanotify has to come before this call, which starts the journals. A failure is only
  // logged, and the agent's start goes on.
  if (!ha::macfs::ChangeJournals::shared().start(supportFolder_ + "/" + ha::kChangeJournalFolderName, limits,
                                                 std::move(onlyAt)))
    ha::logError("Could not prepare the folder of the change journals.");
}

}  // namespace ha
