#pragma once
// What the agent switch needs of the desktop and the system, the Qt way: modal alerts with
// plain text, the beep, the main loop run for a while, the helper tool's lock, the process
// list and the state_changed notification. The daemon adds what depends on its own state.
#include "monitor/agent_switch.h"

namespace ha {

MonitorAgentSwitch::Hooks qtAgentSwitchHooks();

}  // namespace ha
