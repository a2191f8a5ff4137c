#pragma once
// When a change of the global IPv4 state restarts the agent. The watched value is a text
// description of the state; a change that only appends to the recorded text does not
// count, nor does the state going away. Before anything was recorded, only a publication
// the network took down counts.
#include <optional>
#include <string>

namespace ha {

struct Ipv4RecordedState {
  std::optional<std::string> description;  // the last description seen
  bool recorded = false;                   // a description was ever seen
};

// Updates `state` with the current description; true when the agent must bounce.
bool ipv4ChangeNeedsBounce(Ipv4RecordedState& state, const std::optional<std::string>& current,
                           bool publicationWasHalted);

}  // namespace ha
