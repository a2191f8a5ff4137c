#pragma once
// Crash reports of the system's programs: one small text file per crash, named
// "<program>_<UTC date and time>_<pid>.crash", in the crash-reports folder. The supervisor
// (or the systemd unit's stop hook) writes one when a program died of a signal that dumps
// core; the agent looks at the newest report's modification date at start-up to tell the
// user about a crash once.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace ha {

struct CrashInfo {
  std::string program;  // base name of the program
  pid_t pid = 0;        // 0 when unknown
  int signal = 0;
  bool coreDumped = false;
  std::string label;  // the job that ran it, may be empty
};

// Signals whose default action dumps core (SIGSEGV, SIGABRT, SIGQUIT, ...).
bool signalDumpsCore(int signal);

// Writes the report into `folder` (made when missing) and keeps only the newest
// kKeptReports of that program. The report's path, or nothing when it cannot be written.
inline constexpr int kKeptReports = 20;
std::optional<std::string> writeCrashReport(const CrashInfo& info, const std::string& folder);

// The modification time (seconds since 2001-01-01 UTC) of the newest report of `program`
// in `folder`, or nothing when there is none or the folder cannot be listed.
std::optional<double> newestCrashReportDate(std::string_view program, const std::string& folder);

// The default folder: SystemPath::CrashReportsDir.
std::string crashReportsFolder();

}  // namespace ha
