/*
 * Finds and deletes the autostart entries that launch the monitor. The removal collects the
 * "*.desktop" names of one folder, reads each file through the folder's descriptor, parses the
 * text into a DesktopEntry and unlinks the file when startsMonitor accepts it. Parsing undoes two
 * layers in a fixed order: first the string escapes of a value, then the quoting of the Exec line.
 * A failure on one file is noted in the result and the pass goes on with the next.
 */
#include "platform/login_items.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"
#include "platform/file_utilities.h"
#include "platform/system_paths.h"

namespace ha {
namespace {

// A login item is a few hundred bytes; anything far larger is not one of ours.
constexpr size_t kMaxDesktopFileBytes = 64 * 1024;

// The result points into the caller's text and lives only as long as it. A carriage return is
// dropped at the end only, so files with CRLF line ends parse too.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The string escapes every desktop-entry value may hold.
std::string unescapeValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    // The escape character is consumed here as well, so four backslashes in an Exec value become
    // two, and splitExecLine turns those into one inside quotes.
    switch (char c = value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += c; break;  // not an escape of this level (Exec's own)
    }
  }
  return out;
}

// Tests for existence, not for the right to execute. An empty name gives false, which
// startsMonitor relies on for entries without a usable Exec.
bool programExists(const std::string& program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return access(program.c_str(), F_OK) == 0;
  const char* path = getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // After the last colon substr(0, npos) has taken the whole rest, and the empty view ends the
    // loop.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (!dir.empty() && access((std::string(dir) + "/" + program).c_str(), F_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::string monitorProgramPath() {
  return SystemPaths::get(SystemPath::ProgramsDir) + "/" + kMonitorProgramName;
}

std::string autostartFolder(const std::string& home) {
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/autostart";
  return home + "/.config/autostart";
}

// For example, "/opt/My App/run" -x with the path in quotes gives two words, /opt/My App/run and
// -x. A blank line gives an empty list, not nullopt.
std::optional<std::vector<std::string>> splitExecLine(std::string_view exec) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < exec.size()) {
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    // A quote opens a quoted word only at the word's start; further in, it is an ordinary
    // character.
    if (exec[i] == '"') {
      bool closed = false;
      for (++i; i < exec.size(); ++i) {
        char c = exec[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\' && i + 1 < exec.size() && std::strchr("\"`$\\", exec[i + 1])) c = exec[++i];
        word += c;
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < exec.size() && exec[i] != ' ') word += exec[i++];
    }
    words.push_back(std::move(word));
  }
  return words;
}

// The first Name and the first Exec that yields a program win, while the last Hidden wins.
DesktopEntry parseDesktopEntry(std::string_view text) {
  DesktopEntry entry;
  bool inMainGroup = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header ends the main group, so the Exec of a desktop action is not taken
      // for the entry's program.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    size_t equals = line.find('=');
    if (!inMainGroup || equals == std::string_view::npos) continue;
    std::string_view key = trimmed(line.substr(0, equals));
    std::string value = unescapeValue(trimmed(line.substr(equals + 1)));
    if (key == "Name" && !entry.name) {
      entry.name = value;
    } else if (key == "Hidden") {
      entry.hidden = value == "true";
    } else if (key == "Exec" && !entry.program) {
      auto words = splitExecLine(value);
      // An unclosed quote or a blank Exec leaves the program unset, so a later Exec line can still
      // supply it.
      if (words && !words->empty()) entry.program = words->front();
    }
  }
  return entry;
}

// Hidden is not consulted, so a hidden entry matches as well. The name alone is not enough: an
// entry with the monitor's name that runs some other existing program is kept.
bool startsMonitor(const DesktopEntry& entry, const std::string& monitorPath) {
  if (entry.program && *entry.program == monitorPath) return true;
  // A program that cannot be found: the item is recognised by its name.
  return !programExists(entry.program.value_or("")) && entry.name == kMonitorProgramName;
}

LoginItemRemoval removeMonitorLoginItems(const std::string& folder, const std::string& monitorPath) {
  LoginItemRemoval result;
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno != ENOENT) result.failed.push_back(folder + ": " + strerror(errno));
    return result;
  }
  // The listing runs on a second descriptor, so that `dir` stays usable for the removals.
  DIR* listing = fdopendir(fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  // A failed duplication passes -1 to fdopendir, which then fails too, so this check covers both
  // calls.
  if (!listing) {
    result.failed.push_back(folder + ": " + strerror(errno));
    return result;
  }
  // Names are gathered first so that the folder is not changed while readdir walks it.
  std::vector<std::string> names;
  while (dirent* d = readdir(listing)) {
    std::string_view name = d->d_name;
    // The suffix has 8 characters, so a file called just ".desktop" is passed over.
    if (name.size() > 8 && name.substr(name.size() - 8) == ".desktop") names.emplace_back(name);
  }
  closedir(listing);
  for (const std::string& name : names) {
    std::string why;
    auto text = readSmallRegularFile(dir.get(), name.c_str(), kMaxDesktopFileBytes, &why);
    if (!text) {
      if (!why.empty()) result.failed.push_back(name + ": " + why);
      continue;
    }
    if (!startsMonitor(parseDesktopEntry(*text), monitorPath)) continue;
    if (unlinkat(dir.get(), name.c_str(), 0) == 0)
      result.removed.push_back(name);
    else
      result.failed.push_back(name + ": " + strerror(errno));
  }
  return result;
}

}  // namespace ha
