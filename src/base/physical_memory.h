#pragma once
#include <cstdint>

namespace ha {

// One eighth of the machine's physical memory, at least 64 MiB (also when it cannot be
// told): the default of the agent's memory budgets.
uint64_t eighthOfPhysicalMemory();

}  // namespace ha
