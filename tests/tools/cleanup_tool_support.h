#pragma once
// Running the cleanup tool in the helper sandbox: its installed copy, its log (standard
// error, the tool's console) and exit status, accounts made with useradd in the overlaid
// /etc, and what Python's os.lstat sees of a list of paths.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/plist.h"
#include "base/value.h"
#include "platform/login_items.h"
#include "support/helper_sandbox.h"

namespace ha::test {

inline constexpr const char* kCleanupToolPath = "/usr/lib/halvoagent/HalvoAgentCleanupTool";
// Where the tool posts when a test gives it no bus: nothing listens there.
inline constexpr const char* kNoBus = "unix:path=/run/halvoagent-test-no-bus";

struct ToolRun {
  int status = -1;  // exit status, or 128 + signal
  std::string log;  // standard output and error
};

// Runs the installed tool as root with `arguments` and a small environment (the test's bus
// address, or none).
inline ToolRun runCleanupTool(const std::vector<std::string>& arguments, bool withTestBus = false) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv = {kCleanupToolPath};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const char* bus = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
                                  std::string("DBUS_SYSTEM_BUS_ADDRESS=") + (withTestBus && bus ? bus : kNoBus)};
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  ToolRun run;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.log.append(buffer, size_t(n));
  }
  close(out[0]);
  run.status = waitTool(pid);
  return run;
}

// The log's error lines, without their date and thread tag.
inline std::vector<std::string> errorLines(const std::string& log) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    std::string line = log.substr(at, end - at);
    at = end == std::string::npos ? log.size() : end + 1;
    size_t error = line.find("<Error:> ");
    if (error != std::string::npos) lines.push_back(line.substr(error + 9));
  }
  return lines;
}

inline bool logHas(const std::string& log, const std::string& text) {
  for (const std::string& line : errorLines(log))
    if (line == text) return true;
  return false;
}

// A user made by useradd (in the sandbox's /etc), with its home folder made and owned.
inline void addUser(const std::string& name, uid_t uid, bool badName = false) {
  std::string home = "/home/" + std::to_string(uid);
  std::string command = "useradd " + std::string(badName ? "--badname " : "") + "-M -u " + std::to_string(uid) +
                        " -U -d " + home + " -s /bin/sh '" + name + "' >/dev/null 2>&1";
  if (name.find('\'') != std::string::npos) {
    // The shell's quoting of a quote: close, escaped quote, reopen.
    std::string quoted;
    for (char c : name) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command = "useradd --badname -M -u " + std::to_string(uid) + " -U -d " + home + " -s /bin/sh '" + quoted +
              "' >/dev/null 2>&1";
  }
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::filesystem::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), uid, uid), 0);
}

inline std::string homeOf(uid_t uid) { return "/home/" + std::to_string(uid); }

// A file (folders above it made).
inline void makeFile(const std::string& path, const std::string& text = "x") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Gives a home folder and everything in it to its user.
inline void chownTree(const std::string& folder, uid_t uid) {
  if (lchown(folder.c_str(), uid, uid) != 0) ADD_FAILURE() << "chown " << folder;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (lchown(e.path().c_str(), uid, uid) != 0) ADD_FAILURE() << "chown " << e.path();
}

// The monitor's login item as the settings application writes it.
inline std::string monitorDesktopEntry() {
  return "[Desktop Entry]\nType=Application\nName=HalvoAgent Monitor\nExec=\"" + monitorProgramPath() + "\"\n";
}

// What os.lstat says of each path: "file", "dir", "link" or "missing".
inline std::map<std::string, std::string> lstatKinds(const std::vector<std::string>& paths) {
  std::string command = std::string(HA_PYTHON) +
                        " -c 'import os,stat,sys\n"
                        "for p in sys.argv[1:]:\n"
                        "  try: m=os.lstat(p).st_mode\n"
                        "  except FileNotFoundError: print(\"missing\"); continue\n"
                        "  print(\"link\" if stat.S_ISLNK(m) else \"dir\" if stat.S_ISDIR(m) else \"file\")'";
  for (const std::string& p : paths) command += " '" + p + "'";
  std::map<std::string, std::string> kinds;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return kinds;
  char line[64];
  for (const std::string& p : paths) kinds[p] = fgets(line, sizeof line, pipe) ? std::string(line, strcspn(line, "\n")) : "?";
  pclose(pipe);
  return kinds;
}

struct ListEntry {
  std::string filePath;
  bool onlyIfEmpty = false;
};

// Writes a file list with these machine-wide and per-user entries.
inline void writeFileList(const std::string& path, const std::vector<ListEntry>& local,
                          const std::vector<ListEntry>& user) {
  auto domain = [](const std::vector<ListEntry>& entries) {
    Value objects = Value::array();
    for (const ListEntry& e : entries) {
      Value entry = Value::dictionary();
      entry.set("filePath", Value(e.filePath));
      entry.set("deleteOnlyIfEmpty", Value::boolean(e.onlyIfEmpty));
      objects.push(entry);
    }
    Value d = Value::dictionary();
    d.set("objectList", objects);
    return d;
  };
  Value list = Value::dictionary();
  list.set("localDomain", domain(local));
  list.set("userDomain", domain(user));
  ASSERT_TRUE(writePropertyListFile(path, list, PlistFormat::XML));
}

}  // namespace ha::test
