#pragma once
// A stand-in for systemd in the helper sandbox: a systemctl that records its arguments.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace ha::test
