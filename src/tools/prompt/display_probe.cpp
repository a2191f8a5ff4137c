/*
 * Tests for a reachable display without using Qt, trying Wayland before X11. Only a forced
 * "offscreen" or "minimal" platform affects the choice; other values of QT_QPA_PLATFORM are
 * ignored.
 */
#include "tools/prompt/display_probe.h"

#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string_view>

namespace ha {
namespace {

std::string environment(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

bool waylandAvailable(const std::string& qtPluginsFolder) {
  std::string display = environment("WAYLAND_DISPLAY");
  if (display.empty()) return false;
  // An absolute name is used as it is; "wayland-0" with a runtime folder of /run/user/1000 becomes
  // /run/user/1000/wayland-0.
  std::string socket = display.front() == '/' ? display : environment("XDG_RUNTIME_DIR") + "/" + display;
  struct stat st;
  if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  return access((qtPluginsFolder + "/platforms/libqwayland-generic.so").c_str(), R_OK) == 0;
}

bool x11Available() {
  if (environment("DISPLAY").empty()) return false;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  // xcb_connect returns a connection object even on failure, so the error has to be asked for, and
  // the object released either way.
  bool connected = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return connected;
}

}  // namespace

PromptDisplay probePromptDisplay(const std::string& qtPluginsFolder) {
  std::string forced = environment("QT_QPA_PLATFORM");  // may carry ":options"
  // Without a colon, find gives npos and substr keeps the whole text.
  std::string platform = forced.substr(0, forced.find(':'));
  if (platform == "offscreen" || platform == "minimal") return PromptDisplay::None;
  if (waylandAvailable(qtPluginsFolder)) return PromptDisplay::Wayland;
  if (x11Available()) return PromptDisplay::X11;
  return PromptDisplay::None;
}

const char* qtPlatformName(PromptDisplay display) {
  return display == PromptDisplay::Wayland ? "wayland" : "xcb";
}

}  // namespace ha
