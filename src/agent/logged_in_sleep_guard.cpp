/*
 * Counts logged-in sessions and holds one inhibitor across them, releasing it after a delay once
 * the count falls to zero. The state sits behind a shared_ptr, and the delayed release keeps only
 * a weak_ptr, so one that fires after the guard is gone does nothing.
 */
#include "agent/logged_in_sleep_guard.h"

#include <mutex>

namespace ha {

struct LoggedInSleepGuard::State {
  Hooks hooks;
  mutable std::mutex mutex;
  uint32_t loggedIn = 0;
  uint32_t held = 0;
  uint64_t endings = 0;  // a pending release is for the ending it was scheduled at

  void releaseHeld() {
    if (held && hooks.release) hooks.release(held);
    held = 0;
  }
};

LoggedInSleepGuard::LoggedInSleepGuard(Hooks hooks, double releaseDelaySeconds)
    : state_(std::make_shared<State>()), releaseDelaySeconds_(releaseDelaySeconds) {
  state_->hooks = std::move(hooks);
}

LoggedInSleepGuard::~LoggedInSleepGuard() {
  std::lock_guard g(state_->mutex);
  state_->releaseHeld();
}

uint32_t LoggedInSleepGuard::sessionLoggedIn() {
  std::lock_guard g(state_->mutex);
  if (state_->loggedIn++ == 0 && state_->held == 0 && state_->hooks.take) state_->held = state_->hooks.take();
  return state_->held;
}

void LoggedInSleepGuard::sessionEnded() {
  std::lock_guard g(state_->mutex);
  if (state_->loggedIn == 0 || --state_->loggedIn > 0 || state_->held == 0) return;
  // If the last session ends, another logs in and ends too, endings goes from 1 to 2; the first
  // timer still carries 1 and releases nothing.
  const uint64_t ending = ++state_->endings;
  auto release = [weak = std::weak_ptr<State>(state_), ending] {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard g(state->mutex);
    if (state->loggedIn == 0 && state->endings == ending) state->releaseHeld();
  };
  // The hook is called with the mutex held and the callback locks that same mutex, so the hook
  // must not run the callback before returning.
  if (state_->hooks.later)
    state_->hooks.later(releaseDelaySeconds_, std::move(release));
  else
    state_->releaseHeld();
}

}  // namespace ha
