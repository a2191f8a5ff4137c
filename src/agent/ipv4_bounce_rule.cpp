/*
 * Compares the current IPv4 description with the recorded one to decide whether the agent must
 * bounce, and records a changed text whatever the answer.
 */
#include "agent/ipv4_bounce_rule.h"

namespace ha {

namespace {
// Shorter recorded texts are not trusted as a prefix.
constexpr size_t kShortestComparedDescription = 21;
}  // namespace

bool ipv4ChangeNeedsBounce(Ipv4RecordedState& state, const std::optional<std::string>& current,
                           bool publicationWasHalted) {
  bool needed = false;
  if (current && current != state.description) {
    if (state.description && state.description->size() >= kShortestComparedDescription) {
      std::string prefix = *state.description;
      // Without its closing brace, a recorded "{... a}" is still a prefix of "{... a, b}", so an
      // appended entry causes no bounce.
      if (prefix.back() == '}') prefix.pop_back();
      needed = !current->starts_with(prefix);
    } else {
      // The first description seen is only recorded; a later change from a short text counts.
      needed = state.recorded;
    }
    state.description = current;
    state.recorded = true;
  }
  if (!needed) needed = publicationWasHalted && state.recorded;
  return needed;
}

}  // namespace ha
