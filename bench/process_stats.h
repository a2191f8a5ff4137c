#pragma once
// Figures of another process from /proc, for the benches that watch a running agent.
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace ha::bench {

// A field of /proc/<pid>/status, as a number ("VmRSS" in kB, "Threads").
inline long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Numeric field `n` (counted from 1, as proc(5) does) of /proc/<pid>/stat; -1 when absent.
inline long long procStatField(pid_t pid, int n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= n && rest >> field; ++i)
    if (i == n) return std::stoll(field);
  return -1;
}

// User and system CPU seconds of the process.
inline double procCpuSeconds(pid_t pid) {
  const long long user = procStatField(pid, 14), system = procStatField(pid, 15);
  return user < 0 || system < 0 ? 0 : double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// Minor page faults of the process so far: each a page first touched (and cleared by the kernel).
inline long long procMinorFaults(pid_t pid) { return procStatField(pid, 10); }

// Seconds the process's threads have run, to the nanosecond (the scheduler's own count;
// the clock-tick figures of procCpuSeconds are too coarse for one transfer); 0 when the
// process is gone.
inline double processRunSeconds(pid_t pid) {
  double seconds = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ran = 0;
    if (in >> ran) seconds += double(ran) / 1e9;
  }
  return seconds;
}

// Seconds the CPUs this process may run on have been busy (neither idle nor waiting for
// I/O), whoever ran there: over a span, busy seconds over the span's seconds is how many of
// those CPUs the work kept busy.
inline double allowedCpusBusySeconds() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  std::ifstream in("/proc/stat");
  unsigned long long busy = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = 0;
    unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
    if (!(fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal)) continue;
    if (CPU_ISSET(cpu, &allowed)) busy += user + nice + system + irq + softirq;
  }
  return double(busy) / double(sysconf(_SC_CLK_TCK));
}

// Waits until the process has settled: at most one clock tick of CPU time (10 ms, the
// figure's grain) over half a second, within `limit`; false when it never did. An agent
// just started (or just through a TLS upgrade) makes keys ahead for the next upgrades and
// reads users and groups, a second or more of one core: figures taken meanwhile would
// count that work too.
inline bool waitUntilIdle(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
  constexpr auto kLook = std::chrono::milliseconds(500);
  const double oneTick = 1.0 / double(sysconf(_SC_CLK_TCK));
  const auto end = std::chrono::steady_clock::now() + limit;
  double before = procCpuSeconds(pid);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(kLook);
    const double now = procCpuSeconds(pid);
    if (now - before < 1.5 * oneTick) return true;
    before = now;
  }
  return false;
}

}  // namespace ha::bench
