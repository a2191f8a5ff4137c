#pragma once
// The general utilities that reach the desktop's services over D-Bus (freedesktop_calls.h):
// system-sleep assertions and the item-information window.
#include <cstdint>
#include <string_view>

// System-sleep assertions, held as logind inhibitor locks. Each returns an assertion ID, or
// 0 when logind is not reachable or refuses. A network client holds off system sleep (idle
// sleep when that is all logind grants); a task holds off idle sleep.
uint32_t GU_PreventSystemSleepForNetworkClient(std::string_view assertionName);
uint32_t GU_PreventSystemSleepForTask(std::string_view assertionName);
// Releases an assertion; 0 and unknown IDs are ignored.
void GU_ResumeSystemSleepForTask(uint32_t assertionID);

// Opens the item's properties window in the user's file manager, when there is one.
void GU_ShowInfoInFinder(std::string_view posixPath);
