/*
 * Writes and removes the desktop entry that starts the monitor at login, looks for the monitor
 * among the running processes, and launches a program. Removal goes by the program an entry's Exec
 * line names, not by the entry's file name, so it also finds one that was renamed or written by
 * something else. Failures to write, delete or launch are logged here, and the caller gets no more
 * than a bool.
 */
#include "pane/core/monitor_login_item.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/atomic_file_writer.h"
#include "base/console_log.h"
#include "platform/file_utilities.h"
#include "platform/login_items.h"
#include "platform/process_spawn.h"

namespace ha {

namespace {

constexpr const char* kLoginItemOwnerKey = "X-HalvoAgent-Owner";
constexpr const char* kLoginItemOwner = "com.velltechnologies.halvoagent";
constexpr size_t kLoginItemMaxBytes = 64 * 1024;

// '%' begins a field code in an Exec value, and a line break would end the line and let the rest
// of the path pass as another key. Bytes from 0x80 up are accepted, so UTF-8 paths work.
bool plainForExec(const std::string& path) {
  for (unsigned char c : path)
    if (c == '%' || c < 0x20 || c == 0x7f) return false;
  return !path.empty();
}

}  // namespace

// Escapes twice because a reader unescapes twice, first the string value and then the quoted
// argument. The path /a$b becomes "/a\$b" after the first pass and "/a\\$b" in the file; one
// backslash in the path ends up as four.
std::string desktopExecValue(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The value's own level: every backslash doubled.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

bool addLoginWindowEntryFor(const std::string& folder, const std::string& monitorPath) {
  // Tested before the folder is made, so a refused path leaves nothing on disk.
  if (!plainForExec(monitorPath)) {
    logError("The monitor's path cannot be written as a login item: %s", monitorPath.c_str());
    return false;
  }
  std::string error;
  if (!makeFolderPath(folder, 0700, false, &error)) {
    logError("No login item for the monitor: %s", error.c_str());
    return false;
  }
  const std::string text = std::string("[Desktop Entry]\nType=Application\nName=") + kMonitorProgramName +
                           "\nExec=" + desktopExecValue(monitorPath) + "\n" + kLoginItemOwnerKey + "=" +
                           kLoginItemOwner + "\n";
  AtomicWriteOptions options;
  options.mode = 0644;
  if (!writeFileAtomically(folder + "/" + kMonitorAutostartFileName,
                           {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, options, &error)) {
    logError("No login item for the monitor: %s", error.c_str());
    return false;
  }
  return true;
}

bool removeLoginWindowEntryFor(const std::string& folder, const std::string& monitorPath) {
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // closedir() closes the descriptor it was given, so the listing gets a duplicate and `dir` stays
  // open for the reads and unlinks by name.
  DIR* listing = fdopendir(dup(dir));
  bool found = false;
  if (listing) {
    while (dirent* e = readdir(listing)) {
      const std::string name = e->d_name;
      // ".desktop" is 8 characters long; the length test keeps the subtraction from wrapping and
      // skips a file named just ".desktop".
      if (name.size() <= 8 || name.compare(name.size() - 8, 8, ".desktop") != 0) continue;
      std::string why;
      // Regular files only, never through a link.
      std::optional<std::string> text = readSmallRegularFile(dir, name.c_str(), kLoginItemMaxBytes, &why);
      if (!text) continue;
      DesktopEntry entry = parseDesktopEntry(*text);
      if (entry.program != monitorPath) continue;
      // Set before the unlink, so an entry that could not be deleted still counts as found.
      found = true;
      if (unlinkat(dir, name.c_str(), 0) != 0)
        logError("The login item %s could not be removed: %s", name.c_str(), std::strerror(errno));
    }
    closedir(listing);
  }
  close(dir);
  return found;
}

bool monitorIsRunning(const std::string& monitorPath) {
  const uid_t me = getuid();
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = item.path().filename();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st;
    // A process that ended since the listing fails the stat and is passed over.
    if (stat(item.path().c_str(), &st) != 0 || st.st_uid != me) continue;
    char target[4096];
    // readlink() adds no terminator; the string is built from the returned length.
    ssize_t n = readlink((item.path() / "exe").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string(target, size_t(n)) == monitorPath) return true;
  }
  return false;
}

bool launchApplication(const std::string& path) {
  SpawnOptions options;
  options.newSession = true;
  options.nullStandardStreams = true;
  std::string error;
  if (!spawnProcess({path}, options, &error)) {
    logError("%s", error.c_str());
    return false;
  }
  return true;
}

}  // namespace ha
