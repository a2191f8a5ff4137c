#pragma once
// A scratch copy of this machine's root for installing and running the product as an
// administrator would: an overlay of "/" in a private mount namespace, entered through
// chroot. Every change lands in upper() (files put there beforehand show inside too); the
// machine itself never changes. Each command mounts the overlay afresh, so run them one
// after the other, never two at once.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/process_spawn.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace ha::test {

struct CommandRun {
  int status = -1;  // exit status; -1 when the command did not exit normally
  std::string output;
};

// A command line run through the shell (test code only): its output and exit status.
inline CommandRun runShell(const std::string& command) {
  CommandRun r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class ScratchRoot {
 public:
  ScratchRoot() {
    for (const char* d : {"upper", "work", "merged"}) std::filesystem::create_directory(dir_ / d);
  }

  // Runs a command inside with a clean environment plus `env` (NAME=value words).
  CommandRun run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) const {
    return runShell(commandLine(argv, env));
  }

  // Starts a command inside; its pid is the command's own. Output goes to outputPath().
  std::optional<pid_t> start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) const {
    return spawnProcess({"/bin/sh", "-c", commandLine(argv, env) + " >" + quoted(outputPath()) + " 2>&1"});
  }
  std::string outputPath() const { return (dir_ / "started.log").string(); }

  // Why nothing can run inside (not root, no overlay), or "" when commands can.
  std::string unavailableReason() const {
    CommandRun probe = run({"/bin/true"});
    return probe.status == 0 ? "" : "a scratch root cannot be mounted here: " + probe.output;
  }

  // Where the changes land: a path inside is upper() + the path.
  std::string upper() const { return (dir_ / "upper").string(); }

  // Every path (as seen inside) that the commands created or changed, folders with a
  // trailing '/'; folders of the machine's own that only hold changes are left out.
  std::set<std::string> changes() const {
    std::set<std::string> out;
    const std::filesystem::path top = dir_ / "upper";
    for (auto it = std::filesystem::recursive_directory_iterator(top); it != std::filesystem::end(it); ++it) {
      const std::string inside = "/" + std::filesystem::relative(it->path(), top).string();
      if (it->is_directory() && !it->is_symlink()) {
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(inside))) out.insert(inside + "/");
      } else {
        out.insert(inside);
      }
    }
    return out;
  }

 private:
  static std::string quoted(const std::string& word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }

  std::string commandLine(const std::vector<std::string>& argv, const std::vector<std::string>& env) const {
    std::string cmd = "exec /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8";
    for (const std::string& e : env) cmd += " " + quoted(e);
    cmd += " /usr/bin/unshare -m --propagation private /bin/sh " +
           quoted(std::string(HA_SOURCE_DIR) + "/tests/packaging/in_scratch_root.sh");
    for (const char* d : {"upper", "work", "merged"}) cmd += " " + quoted((dir_ / d).string());
    cmd += " /";
    for (const std::string& a : argv) cmd += " " + quoted(a);
    return cmd;
  }

  TempDir dir_;
};

// "MODE /path" lines sorted by path: the form of tests/fixtures/packaging/installed-files.txt.
inline std::vector<std::string> sortedByPath(std::vector<std::string> lines) {
  auto path = [](const std::string& line) { return line.substr(line.find(' ') + 1); };
  std::sort(lines.begin(), lines.end(), [&](const auto& a, const auto& b) { return path(a) < path(b); });
  return lines;
}

// The listing of a staged tree: folders with a trailing '/', the root left out.
inline std::vector<std::string> treeListing(const std::filesystem::path& top) {
  std::vector<std::string> lines;
  for (auto it = std::filesystem::recursive_directory_iterator(top); it != std::filesystem::end(it); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    std::string path = "/" + std::filesystem::relative(it->path(), top).string();
    if (S_ISDIR(st.st_mode)) path += "/";
    lines.push_back(std::string(mode) + " " + path);
  }
  return sortedByPath(std::move(lines));
}

}  // namespace ha::test
