/*
 * Lets either a request or a reclaim hold a session, never both. A successful claim() makes
 * beginRequest() wait until decide() clears it, and a request under way makes claim() fail until
 * endRequest().
 */
#include "net/session_reclaim.h"

#include <utility>

namespace ha {

bool SessionReclaim::beginRequest() {
  MutexLock l(monitor_);
  while (pending_) l.wait(decided_);
  if (reclaimed_) return false;
  requestInProgress_ = true;
  return true;
}

void SessionReclaim::endRequest() {
  MutexLock g(monitor_);
  requestInProgress_ = false;
}

std::shared_ptr<const Value> SessionReclaim::keep(ReclaimRecord record) {
  MutexLock g(monitor_);
  // After the swap the parameter holds the old record, so its result is handed to the caller
  // instead of being freed under the monitor.
  std::swap(record_, record);
  return std::move(record.lastCommandResultData);
}

ReclaimRecord SessionReclaim::record() const {
  MutexLock g(monitor_);
  return record_;
}

void SessionReclaim::adopt(ReclaimRecord record) {
  MutexLock g(monitor_);
  record_ = std::move(record);
}

void SessionReclaim::dropResult() {
  std::shared_ptr<const Value> result;  // let go outside the lock
  MutexLock g(monitor_);
  result = std::move(record_.lastCommandResultData);
}

const char* SessionReclaim::claim(const std::function<const char*()>& refusal) {
  MutexLock g(monitor_);
  if (const char* why = refusal()) return why;
  if (requestInProgress_) return "Command is being executed.";
  if (pending_ || reclaimed_) return "Session is being reclaimed by another connection.";
  pending_ = true;
  return nullptr;
}

std::optional<ReclaimRecord> SessionReclaim::decide(bool moved) {
  std::optional<ReclaimRecord> taken;
  {
    MutexLock g(monitor_);
    pending_ = false;
    reclaimed_ = moved;
    // A copy, so both records share one result until dropResult() or a later keep() lets this side
    // go.
    if (moved) taken = record_;
  }
  decided_.notify_all();
  return taken;
}

}  // namespace ha
