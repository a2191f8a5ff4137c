#pragma once
// What the agent switch needs of the desktop and the system, the Qt way: alerts with plain
// text that answer when closed, the beep, timers on `context`, the helper tool's lock and
// runs on `calls`' thread, the process list and the state_changed notification. The daemon
// adds what depends on its own state.
#include <QObject>

#include "monitor/agent_switch.h"
#include "pane/qt/off_thread_calls.h"

namespace ha {

MonitorAgentSwitch::Hooks qtAgentSwitchHooks(OffThreadCalls& calls, QObject* context);

}  // namespace ha
