/*
 * Keeps an ordered list of tray icon tags and steps through it in a circle, letting one agent
 * state take over its partner's place.
 */
#include "monitor/status_icon_queue.h"

#include <algorithm>

namespace ha {

namespace {

bool known(int32_t tag) { return tag >= kIconAgentRunning && tag <= kIconNewErrors; }

// The tag that tells the other agent state, or 0 when the tag has none.
int32_t partner(int32_t tag) {
  switch (tag) {
    case kIconAgentRunning: return kIconAgentStopped;
    case kIconAgentStopped: return kIconAgentRunning;
    case kIconUpdateAgentRunning: return kIconUpdateAgentStopped;
    case kIconUpdateAgentStopped: return kIconUpdateAgentRunning;
    default: return 0;
  }
}

}  // namespace

bool StatusIconQueue::contains(int32_t tag) const {
  return std::find(tags_.begin(), tags_.end(), tag) != tags_.end();
}

void StatusIconQueue::add(int32_t tag) {
  if (!known(tag) || contains(tag)) return;
  auto other = std::find(tags_.begin(), tags_.end(), partner(tag));
  if (partner(tag) != 0 && other != tags_.end())
    *other = tag;
  else
    tags_.push_back(tag);
}

void StatusIconQueue::remove(int32_t tag) {
  if (known(tag)) std::erase(tags_, tag);
}

int32_t StatusIconQueue::advance() {
  if (tags_.empty()) return 0;
  // remove leaves shown_ alone, so it may lie past the end; the >= then wraps it to 0. The
  // position moves before the read: a fresh queue of 3, 4, 6 shows 4 first.
  shown_ = shown_ + 1 >= tags_.size() ? 0 : shown_ + 1;
  return tags_[shown_];
}

}  // namespace ha
