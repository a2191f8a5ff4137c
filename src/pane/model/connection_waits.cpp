/*
 * Keeps the pending waits in a list that only stateIs shortens, so a wait that timed out stays
 * there until the next notification.
 */
#include "pane/model/connection_waits.h"

namespace ha::pane {

// The present state is not looked at: even a wait for a state that already holds needs a later
// stateIs.
std::shared_ptr<ConnectionWaits::Wait> ConnectionWaits::add(bool wanted, std::function<void(bool)> done) {
  auto wait = std::make_shared<Wait>(wanted, std::move(done));
  std::lock_guard l(mutex_);
  waits_.push_back(wait);
  return wait;
}

void ConnectionWaits::stateIs(bool connected) {
  std::vector<std::shared_ptr<Wait>> reached;
  {
    std::lock_guard l(mutex_);
    std::erase_if(waits_, [&](const std::shared_ptr<Wait>& w) {
      if (w->answered()) return true;
      if (w->wanted() != connected) return false;
      reached.push_back(w);
      return true;
    });
  }
  for (const auto& w : reached) w->answer(true);  // outside the lock: an answer may wait again
}

}  // namespace ha::pane
