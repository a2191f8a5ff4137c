/*
 * Looks for the default user folder from a one-shot run-loop timer, which check() arms again after
 * a miss until the folder turns up or kChecks misses are counted.
 */
#include "agent/default_user_path_check.h"

#include "agent/preferences.h"
#include "platform/file_utilities.h"

namespace ha {

DefaultUserPathCheck::DefaultUserPathCheck(Preferences& preferences, RunLoop& loop, Handlers handlers, double interval)
    : preferences_(preferences), loop_(loop), handlers_(std::move(handlers)), interval_(interval) {}

DefaultUserPathCheck::~DefaultUserPathCheck() { cancel(); }

void DefaultUserPathCheck::schedule() {
  cancel();
  checksDone_ = 0;
  timer_ = loop_.scheduleTimer(interval_, false, [this] { check(); });
}

void DefaultUserPathCheck::cancel() {
  if (timer_) loop_.cancelTimer(timer_);
  timer_ = 0;
}

bool DefaultUserPathCheck::pending() const { return timer_ && loop_.timerPending(timer_); }

void DefaultUserPathCheck::check() {
  // The timer has fired, so its id is dropped before a handler runs; a handler that calls
  // schedule() then has no stale id to cancel.
  timer_ = 0;
  ++checksDone_;
  std::string folder = preferences_.preferenceDefaultUserPath();
  if (isExistingFolder(folder)) {
    if (handlers_.found) handlers_.found(folder);
    return;
  }
  if (checksDone_ < kChecks) {
    timer_ = loop_.scheduleTimer(interval_, false, [this] { check(); });
    return;
  }
  if (handlers_.gaveUp) handlers_.gaveUp();
}

}  // namespace ha
