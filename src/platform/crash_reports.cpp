/*
 * Records a crash as a small text file, removes the oldest files of the same program and tells
 * when its newest one was modified. Writing and asking share one listing, which picks reports by
 * file name and sorts them by modification time. No state is kept between calls: the folder itself
 * is the record, so separate processes can write and ask.
 */
#include "platform/crash_reports.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/atomic_file_writer.h"
#include "base/console_log.h"
#include "base/value.h"
#include "platform/file_utilities.h"
#include "platform/system_paths.h"

namespace ha {
namespace {

struct Report {
  std::string name;
  double mtime;
};

// Reports of `program`, oldest first; nothing when the folder cannot be listed.
std::optional<std::vector<Report>> listReports(std::string_view program, const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::string prefix = std::string(program) + "_";
  std::vector<Report> reports;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(".crash")) continue;
    struct stat st;
    // The entry itself is examined, not what a link points to: a symbolic link or a folder with a
    // fitting name is no report, and a file gone since readdir is passed over.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    reports.push_back({std::string(name), double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9});
  }
  ::closedir(dir);
  // Equal times are settled by name, so the order does not depend on how the folder happens to be
  // read.
  std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) {
    return a.mtime < b.mtime || (a.mtime == b.mtime && a.name < b.name);
  });
  return reports;
}

}  // namespace

bool signalDumpsCore(int signal) {
  switch (signal) {
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGSYS:
    case SIGXCPU:
    case SIGXFSZ:
      return true;
    default:
      return false;
  }
}

std::string crashReportsFolder() { return SystemPaths::get(SystemPath::CrashReportsDir); }

std::optional<std::string> writeCrashReport(const CrashInfo& info, const std::string& folder) {
  std::string why;
  if (!makeFolderPath(folder, 0755, false, &why)) {
    logError("Crash report: %s", why.c_str());
    return std::nullopt;
  }
  time_t now = ::time(nullptr);
  struct tm utc;
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &utc);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S +0000", &utc);
  // The process ID keeps apart two processes of one program that crash within the same second.
  std::string path = folder + "/" + info.program + "_" + stamp + "_" + std::to_string(info.pid) + ".crash";

  // The abbreviation comes without its prefix, "SEGV" for SIGSEGV, and is null for a number that
  // has none, which is then shown as "SIG?".
  const char* abbrev = ::sigabbrev_np(info.signal);
  std::string text = "Process: " + info.program + " [" + std::to_string(info.pid) + "]\n" +
                     "Job: " + (info.label.empty() ? "-" : info.label) + "\n" + "Date: " + when + "\n" +
                     "Signal: " + std::to_string(info.signal) + " (SIG" + (abbrev ? abbrev : "?") + ")\n" +
                     "Core dumped: " + (info.coreDumped ? "yes" : "no") + "\n";
  AtomicWriteOptions options;
  options.mode = 0644;
  if (!writeFileAtomically(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), options,
                           &why)) {
    logError("Crash report: %s", why.c_str());
    return std::nullopt;
  }
  // A program that crashes on every start must not fill the disk.
  if (auto reports = listReports(info.program, folder); reports && reports->size() > size_t(kKeptReports)) {
    // The list is oldest first: with 23 reports and 20 kept, i takes 0, 1 and 2. Pruning after the
    // write lets the new report count among those kept, and a failed write removes nothing. A
    // failed unlink does not change the result.
    for (size_t i = 0; i + kKeptReports < reports->size(); ++i) ::unlink((folder + "/" + (*reports)[i].name).c_str());
  }
  return path;
}

std::optional<double> newestCrashReportDate(std::string_view program, const std::string& folder) {
  auto reports = listReports(program, folder);
  if (!reports || reports->empty()) return std::nullopt;
  // File times count from 1970 and the result from 2001, hence the subtraction.
  return reports->back().mtime - kSecondsFrom1970To2001;
}

}  // namespace ha
