#pragma once
// The mount points of the volumes this machine shows, by the agent's rules of which mounts
// are volumes (no exclusions, allow-list or probes), in the mount table's order, each once.
// Kept apart from Qt: the file side's headers use names Qt takes as keywords.
#include <string>
#include <vector>

namespace ha {

std::vector<std::string> visibleVolumeMountPoints();

}  // namespace ha
