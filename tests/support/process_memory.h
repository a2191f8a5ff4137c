#pragma once
// What another process holds of the machine's memory, read from /proc: its resident set and
// its memory files (memfd), whose pages are the system's shared memory and appear in the
// resident set only where the process maps them. A resource fork's image is such a file.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace ha::test {

// A field of /proc/<pid>/status, as a number ("VmRSS" in kB, "Threads"); -1 when absent.
inline long procStatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// The KiB the process's memory files hold (their allocated blocks, each file counted once
// however many descriptors it has open).
inline long memoryFilesKiB(pid_t pid) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::set<ino_t> seen;
  long kib = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code linkError;
    const auto target = std::filesystem::read_symlink(entry.path(), linkError).string();
    struct stat st {};
    if (linkError || target.rfind("/memfd:", 0) != 0 || ::stat(entry.path().c_str(), &st) != 0) continue;
    if (seen.insert(st.st_ino).second) kib += long(st.st_blocks) / 2;
  }
  return kib;
}

// The process's memory in KiB: its resident set and its memory files.
inline long processMemoryKiB(pid_t pid) {
  const long resident = procStatusField(pid, "VmRSS");
  return resident < 0 ? -1 : resident + memoryFilesKiB(pid);
}

}  // namespace ha::test
