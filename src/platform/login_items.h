#pragma once
// The session's login items: XDG autostart desktop entries ("*.desktop" files in the
// user's autostart folder), which the desktop session starts at login.
//
// The monitor's login item is the file kMonitorAutostartFileName whose Exec line runs
// monitorProgramPath(). The settings application writes it; the cleanup tool removes every
// entry that starts the monitor, whatever its file name.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ha {

// The monitor's program name, also the Name of its desktop entry.
inline constexpr const char* kMonitorProgramName = "HalvoAgent Monitor";
// The file name of the monitor's login item in the autostart folder (its desktop file ID
// is the monitor's identity).
inline constexpr const char* kMonitorAutostartFileName = "com.velltechnologies.backgrounder.HAMonitorBackgrounder.desktop";

// SystemPath::ProgramsDir + "/HalvoAgent Monitor".
std::string monitorProgramPath();

// $XDG_CONFIG_HOME/autostart when that variable holds an absolute path, else
// `home`/.config/autostart.
std::string autostartFolder(const std::string& home);

// What a login item's desktop entry says, as far as finding the monitor needs.
struct DesktopEntry {
  std::optional<std::string> name;     // "Name" of the [Desktop Entry] group, unlocalized
  std::optional<std::string> program;  // the first word of "Exec", unquoted
  bool hidden = false;                 // "Hidden=true": the session treats the entry as deleted
};

// Reads the [Desktop Entry] group of a desktop file's text: string escapes (\s, \n, \t,
// \r, \\) undone, Exec split by its quoting rules.
DesktopEntry parseDesktopEntry(std::string_view text);

// The arguments of an Exec value (after string escapes): words split at spaces, a word in
// double quotes kept whole with \", \`, \$ and \\ undone inside. Nothing when a quote is
// not closed.
std::optional<std::vector<std::string>> splitExecLine(std::string_view exec);

// Whether an entry starts the monitor: its program is `monitorPath`, or its program does
// not exist (searched in PATH when it has no "/") and its Name is the monitor's.
bool startsMonitor(const DesktopEntry& entry, const std::string& monitorPath);

struct LoginItemRemoval {
  std::vector<std::string> removed;  // file names
  std::vector<std::string> failed;   // "<file name>: <reason>"; also a folder that cannot be read
};

// Removes every regular "*.desktop" file of `folder` that starts the monitor, through the
// folder's descriptor; links and other items are left alone. A missing folder holds none.
LoginItemRemoval removeMonitorLoginItems(const std::string& folder, const std::string& monitorPath);

}  // namespace ha
