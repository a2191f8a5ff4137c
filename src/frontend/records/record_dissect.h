#pragma once
// The client record layouts as text: for each form its size against the agent's own
// record, then every field's size and offset. For comparing the layouts with a client's.
#include <string>
#include <vector>

namespace ha {

// The dump's lines, in order.
std::vector<std::string> dissectLines();

}  // namespace ha
