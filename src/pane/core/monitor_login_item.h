#pragma once
// The monitor as the user's login item and as a running program, for the settings
// application's show-monitor check box. The login item is an XDG autostart desktop entry
// (login_items.h); the process list is /proc. No state is kept: every call looks again, so
// changes made elsewhere (the desktop's settings, the cleanup tool) show at once.
#include <string>

namespace ha {

// Writes kMonitorAutostartFileName into `folder` (made 0700 when missing): Type=Application,
// Name=HalvoAgent Monitor, Exec = `monitorPath` quoted for a desktop entry, the owner key;
// by a temporary file and a rename. False when it could not be written, or when the path
// holds a character an Exec line cannot carry plainly ('%', control characters).
[[nodiscard]] bool addLoginWindowEntryFor(const std::string& folder, const std::string& monitorPath);

// Removes every regular "*.desktop" file of `folder` whose Exec program is `monitorPath`
// (hidden or not; other entries stay). True when at least one was found.
bool removeLoginWindowEntryFor(const std::string& folder, const std::string& monitorPath);

// Whether one of our own processes (real uid) runs the program at `monitorPath`
// (/proc/PID/exe).
bool monitorIsRunning(const std::string& monitorPath);

// Starts the program in a session of its own, 0 to 2 on /dev/null, without a shell.
bool launchApplication(const std::string& path);

// An Exec value that runs `path` with no arguments: the path in double quotes with ", `, $
// and \ escaped, then the value's own escapes.
std::string desktopExecValue(const std::string& path);

}  // namespace ha
