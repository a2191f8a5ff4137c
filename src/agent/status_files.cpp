/*
 * Keeps the recent-sessions and recent-errors lists in memory and on disk, and builds the
 * summaries that the status file's writer puts out. Recording an entry changes its list and
 * rewrites that list's file under one hold of listsMutex_. A queued status write calls back into
 * buildSummary, which joins the snapshot maker's state with copies of both lists; runningSummary
 * does the same on the caller's thread. The not-running form uses neither snapshot nor lists.
 */
#include "agent/status_files.h"

#include <chrono>

#include "base/console_log.h"

namespace ha {
namespace {

double systemNowSince2001() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count() - kSecondsFrom1970To2001;
}

std::string inFolder(const std::string& folder, const char* name) { return folder + "/" + name; }

// Client-supplied strings of a session record, made safe for the files.
Value sanitizedRecord(const Value& record) {
  if (!record.isDictionary()) return record;
  Value out = Value::dictionary();
  for (const auto& [key, v] : record.dictionaryValue()) out.set(sanitizeClientText(key), sanitizeClientValue(v));
  return out;
}

}  // namespace

// The writer's arguments are read from config_ because the parameter has already been moved from;
// this relies on config_ being declared before writer_ in the class.
AgentStatusFiles::AgentStatusFiles(Config config, Bundle& bundle)
    : config_(std::move(config)),
      bundle_(bundle),
      writer_(
          inFolder(config_.folder, kStatusFileName), [this] { return buildSummary(); }, config_.clock,
          config_.lockBound) {
  // recordRecentError calls this without a check, and calling an empty std::function throws.
  if (!config_.nowSince2001) config_.nowSince2001 = systemNowSince2001;
}

std::string AgentStatusFiles::statusFilePath() const { return writer_.path(); }
std::string AgentStatusFiles::recentSessionsPath() const { return inFolder(config_.folder, kRecentSessionsFileName); }
std::string AgentStatusFiles::recentErrorsPath() const { return inFolder(config_.folder, kRecentErrorsFileName); }

void AgentStatusFiles::start() {
  ensureStatusFilePlaceholder(statusFilePath());
  loadRecentLists();
}

void AgentStatusFiles::loadRecentLists() {
  // Replaces both lists, so entries held only in memory are lost; start() therefore belongs before
  // the first recording.
  std::lock_guard<std::mutex> g(listsMutex_);
  recentSessions_ = readRecentList(recentSessionsPath());
  recentErrors_ = readRecentList(recentErrorsPath());
}

void AgentStatusFiles::recordRecentError(RecentError error, const std::vector<std::string>& arguments) {
  recordRecentError(recentErrorRow(error).code, recentErrorMessage(bundle_, error, arguments));
}

void AgentStatusFiles::recordRecentError(int32_t code, const std::string& message) {
  size_t limit = config_.recentErrorsLimit ? config_.recentErrorsLimit() : 10;
  {
    std::lock_guard<std::mutex> g(listsMutex_);
    // A list with no readable file stays absent until its first entry; buildSummary passes it on
    // as an absent list with count 0.
    if (!recentErrors_) recentErrors_.emplace();
    addRecentErrorInfo(*recentErrors_, sanitizeClientText(message), code, config_.nowSince2001(), limit);
    // Writing under the lock keeps the file in step with the list when two threads record at once:
    // a newer list cannot be overwritten by an older one.
    if (!writeRecentList(recentErrorsPath(), *recentErrors_))
      logError("Cannot write the recent-errors file %s", recentErrorsPath().c_str());
  }
  writer_.writeRunningSummary();
}

// Queues no status write itself; the entry reaches the status file with the next write requested
// elsewhere, such as through sessionEvent.
void AgentStatusFiles::recordEndedSession(const Value& record, const std::string& guid) {
  size_t limit = config_.recentSessionsLimit ? config_.recentSessionsLimit() : 10;
  std::lock_guard<std::mutex> g(listsMutex_);
  if (!recentSessions_) recentSessions_.emplace();
  if (!addRecentConnectionInfo(*recentSessions_, sanitizedRecord(record), sanitizeClientText(guid), limit)) return;
  if (!writeRecentList(recentSessionsPath(), *recentSessions_))
    logError("Cannot write the recent-sessions file %s", recentSessionsPath().c_str());
}

Value AgentStatusFiles::buildSummary() {
  // Without a snapshot maker an empty snapshot stands in and the running form is built; a maker
  // that returns nothing selects the not-running form.
  std::optional<RunningSummarySnapshot> snapshot =
      config_.snapshot ? config_.snapshot() : std::optional<RunningSummarySnapshot>(RunningSummarySnapshot{});
  // A write queued while the agent listened may run after its server is gone: it then
  // shows what is true at that moment, so the last file is never a stale "running".
  if (!snapshot) return notRunningSummary(SummarySerial::shared().next());
  RunningSummarySnapshot& s = *snapshot;
  {
    std::lock_guard<std::mutex> g(listsMutex_);
    s.recentSessions = recentSessions_;
    s.recentErrors = recentErrors_;
    s.recentSessionsCount = recentSessions_ ? int64_t(recentSessions_->size()) : 0;
    s.recentErrorsCount = recentErrors_ ? int64_t(recentErrors_->size()) : 0;
  }
  return constructRunningSummary(s, SummarySerial::shared().next());
}

Value AgentStatusFiles::runningSummary(uint64_t omitFlags) { return filterRunningSummary(buildSummary(), omitFlags); }

void AgentStatusFiles::writeRunningSummary(bool listening) {
  if (listening) {
    writer_.writeRunningSummary();
  } else {
    (void)writeNotRunning();  // a failure is logged by the writer
  }
}

bool AgentStatusFiles::writeNotRunning() {
  return writer_.writeImmediately(notRunningSummary(SummarySerial::shared().next()));
}

bool AgentStatusFiles::writeNotRunningUnqueued() {
  return writeStatusPropertyList(statusFilePath(), notRunningSummary(SummarySerial::shared().next()), kStatusFileMode)
      .written;
}

Value::Array AgentStatusFiles::recentSessions() const {
  std::lock_guard<std::mutex> g(listsMutex_);
  return recentSessions_.value_or(Value::Array{});
}

Value::Array AgentStatusFiles::recentErrors() const {
  std::lock_guard<std::mutex> g(listsMutex_);
  return recentErrors_.value_or(Value::Array{});
}

}  // namespace ha
