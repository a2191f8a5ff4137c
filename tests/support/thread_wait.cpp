/*
 * Looks at threads through /proc, polling one thread's current system call until a deadline or
 * counting a process's threads by name in a single pass.
 */
#include "support/thread_wait.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace ha::test {

bool threadWaitsIn(const std::atomic<pid_t>& tid, std::initializer_list<long> calls, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // The first field is the call's number, or "running" (read as no number).
    long call = -1;
    if (const pid_t id = tid.load()) std::ifstream("/proc/self/task/" + std::to_string(id) + "/syscall") >> call;
    if (std::find(calls.begin(), calls.end(), call) != calls.end()) return true;
    // Checked after the look, so even a timeout of 0 looks once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

size_t threadsNamed(pid_t pid, std::string_view prefix) {
  size_t n = 0;
  std::error_code ec;
  // With ec, a process that is gone gives an empty range and a count of 0.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    // A thread that ended since the listing leaves the name empty.
    std::getline(std::ifstream(task.path() / "comm"), name);
    n += name.starts_with(prefix);
  }
  return n;
}

}  // namespace ha::test
