#pragma once
// Which display the prompt tool can show its alert on, found before Qt starts: Qt aborts
// the process when its platform cannot connect, and the tool must answer instead.
#include <string>

namespace ha {

enum class PromptDisplay { None, Wayland, X11 };

// Wayland when WAYLAND_DISPLAY names a socket that exists and Qt's Wayland platform plugin
// is installed in `qtPluginsFolder`; else X11 when DISPLAY names a server that accepts a
// connection; else none. QT_QPA_PLATFORM "offscreen" or "minimal" shows nothing anyone
// could answer: none.
PromptDisplay probePromptDisplay(const std::string& qtPluginsFolder);

// The Qt platform name of a display ("wayland", "xcb").
const char* qtPlatformName(PromptDisplay display);

}  // namespace ha
