#pragma once
// The signals that end the agent (hang-up, interrupt, quit, abort, terminate, terminal
// stop) are blocked in every thread and taken by one thread of their own, which hands the
// exit to the main loop: no shutdown work ever runs inside a signal handler. A watchdog
// ends the process if the orderly exit does not finish in time.
#include <functional>

namespace ha {

// Seconds the orderly exit may take before the watchdog ends the process with status 1.
inline constexpr double kExitWatchdogSeconds = 5.0;

// Blocks the exit signals in the calling thread (threads started later inherit the mask)
// and ignores SIGPIPE. Call first in main, before any thread exists.
void blockExitSignalsAndIgnoreBrokenPipe();
// Seconds the watchdog gives its last-resort work before it ends the process anyway.
inline constexpr double kExitLastResortSeconds = 2.0;

// Starts the thread that waits for the exit signals; it calls onSignal(number) for the
// first one and arms the watchdog. Later signals are ignored. When the orderly exit hangs,
// the watchdog runs `lastResort` (if any) for at most kExitLastResortSeconds before it
// ends the process, so that what others read of the agent does not say it still runs.
void startExitSignalThread(std::function<void(int)> onSignal, std::function<void()> lastResort = {},
                           double watchdogSeconds = kExitWatchdogSeconds);
// Flushes what is buffered and ends the process at once, without static destructors.
[[noreturn]] void exitNow(int status);

}  // namespace ha
