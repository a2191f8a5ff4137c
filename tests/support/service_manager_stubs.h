#pragma once
// Stand-ins for the service managers in the helper sandbox: a systemctl that records its
// arguments, and the processes a supervised job left running.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ha::test {

// systemd as the service manager, with a systemctl that records its arguments and exits
// with `status`.
inline void useRecordingSystemctl(int status) {
  std::filesystem::create_directories("/run/systemd/system");
  std::ofstream("/usr/bin/systemctl") << "#!/bin/sh\necho \"$@\" >> /run/systemctl.log\nexit " << status << "\n";
  chmod("/usr/bin/systemctl", 0755);
  std::filesystem::remove("/run/systemctl.log");
}

// What the recording systemctl was asked, one line a call.
inline std::string systemctlLog() {
  std::ifstream in("/run/systemctl.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Processes running `program` (by their executable), in this sandbox or not.
inline std::vector<pid_t> processesRunning(const std::string& program) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) == program) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace ha::test
