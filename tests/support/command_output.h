#pragma once
// What a shell command prints on its standard output (its errors are dropped): the system's
// own tools as oracles of a test.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace ha::test {

inline std::string commandOutput(const std::string& command) {
  std::string text;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    ::pclose(p);
  }
  return text;
}

// Runs a command that sets up a disk or volume (attach, mkfs, luksFormat, mount) until it
// succeeds. Such tools claim a device exclusively and fail at once when another test's tool
// holds a device or a loop slot for a moment, which under load can last seconds: they are
// tried again for up to a minute. A command that never succeeds prints what it said last,
// so the failing test shows why; a tool that is not installed is not tried again.
inline bool runSettingUp(const std::string& command) {
  std::string said;
  const int attempts = ::geteuid() == 0 ? 120 : 1;  // without root none of it can work
  for (int attempt = 0; attempt < attempts; ++attempt) {
    said.clear();
    FILE* p = ::popen(("(" + command + ") 2>&1").c_str(), "r");
    if (!p) return false;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) said.append(buf, n);
    const int status = ::pclose(p);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) break;  // no such tool: trying again cannot help
    if (attempt + 1 < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::cerr << "failed: " << command << "\n" << said << std::endl;
  return false;
}

}  // namespace ha::test
