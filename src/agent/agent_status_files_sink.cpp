/*
 * Passes the agent's status calls on to one AgentStatusFiles object, which attach() builds from
 * the folder and the callbacks in the agent's source. Until then files_ is null, and each
 * forwarding method tests it first. With a run loop given, attach() also subscribes the files'
 * flush observer to the notification centre, and the destructor undoes that.
 */
#include "agent/agent_status_files_sink.h"

#include "base/console_log.h"

namespace ha {

AgentStatusFilesSink::AgentStatusFilesSink(Bundle& bundle, RunLoop* loop, StatusClock clock)
    : bundle_(bundle), loop_(loop), clock_(std::move(clock)) {}

// The observer goes before the wait, so that flush requests stop bringing work to files that are
// about to be destroyed.
AgentStatusFilesSink::~AgentStatusFilesSink() {
  if (flushObserver_) DistributedNotificationCenter::shared().removeObserver(flushObserver_);
  if (files_) files_->waitUntilIdle();
}

void AgentStatusFilesSink::attach(AgentStatusSource source) {
  // A second attach is ignored: the first folder and callbacks stay in force.
  if (files_) return;
  AgentStatusFiles::Config config;
  config.folder = source.supportFolder;
  config.snapshot = std::move(source.snapshot);
  config.recentSessionsLimit = std::move(source.recentSessionsLimit);
  config.recentErrorsLimit = std::move(source.recentErrorsLimit);
  config.clock = clock_;
  files_ = std::make_unique<AgentStatusFiles>(std::move(config), bundle_);
  files_->setFlushRefresh(std::move(source.refreshSessions));
  // The file exists before anyone is told to read it: an empty summary means "not running".
  ensureStatusFilePlaceholder(files_->statusFilePath());
  if (loop_) {
    flushObserver_ =
        DistributedNotificationCenter::shared().addObserver(kNotificationFlushStatus, files_->flushObserver(), *loop_);
    if (!flushObserver_) logMessage("No message bus: the monitor's flush requests will not reach the agent.");
  }
}

void AgentStatusFilesSink::loadRecentLists() {
  if (files_) files_->loadRecentLists();
}

void AgentStatusFilesSink::recordRecentError(RecentError error, const std::vector<std::string>& arguments) {
  if (files_) files_->recordRecentError(error, arguments);
}

void AgentStatusFilesSink::writeRunningSummary(bool listening) {
  if (files_) files_->writeRunningSummary(listening);
}

void AgentStatusFilesSink::sessionEvent() {
  if (files_) files_->sessionEvent();
}

void AgentStatusFilesSink::recordEndedSession(const Value& record, const std::string& guid) {
  if (files_) files_->recordEndedSession(record, guid);
}

bool AgentStatusFilesSink::flushConnectionInfo() { return files_ && files_->flush(); }

Value AgentStatusFilesSink::runningSummary(uint64_t omitFlags) {
  // Before attach() the answer is the not-running form, numbered from the shared serial counter;
  // omitFlags plays no part in it.
  return files_ ? files_->runningSummary(omitFlags) : notRunningSummary(SummarySerial::shared().next());
}

}  // namespace ha
