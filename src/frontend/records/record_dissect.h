#pragma once
// A console-log dump of the client record layouts: for each form its size against the
// agent's own record, then every field's size and offset. A diagnostic for comparing the
// layouts with a client's; nothing in the agent calls it.
#include <string>
#include <vector>

namespace ha {

// The dump's lines, in order.
std::vector<std::string> dissectLines();

// Writes dissectLines() to the console log.
void VLDissectDataStructures();

}  // namespace ha
