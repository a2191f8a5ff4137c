// halvoagent-supervisor: keeps a job running where systemd does not run.
//   halvoagent-supervisor <job.plist>            supervise in the foreground
//   halvoagent-supervisor --daemon <job.plist>   supervise in the background; returns once
//                                                the pid file names the supervisor
//   halvoagent-supervisor --record-exit <program> [<label>]
//                                                the systemd unit's stop hook: writes a crash
//                                                report when the service died of a signal
//                                                that dumps core ($EXIT_CODE, $EXIT_STATUS)
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/console_log.h"
#include "platform/command_line.h"
#include "platform/crash_reports.h"
#include "platform/file_utilities.h"
#include "platform/job_supervisor.h"
#include "platform/system_paths.h"

namespace {

constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "usage: halvoagent-supervisor [--daemon] <job.plist>\n"
    "       halvoagent-supervisor --record-exit <program> [<label>]\n"
    "       halvoagent-supervisor --help | --version\n";

int usage(const std::string& why) { return ha::usageError("halvoagent-supervisor", kUsageText, why); }

// The signal number of a name as systemd gives it ("SEGV"), or 0.
int signalNamed(std::string_view name) {
  for (int s = 1; s < NSIG; ++s) {
    const char* abbrev = ::sigabbrev_np(s);
    if (abbrev && name == abbrev) return s;
  }
  return 0;
}

int recordExit(const std::string& program, const std::string& label) {
  const char* code = std::getenv("EXIT_CODE");
  const char* status = std::getenv("EXIT_STATUS");
  if (!code || !status) return 0;
  std::string_view how = code;
  if (how != "dumped" && how != "killed") return 0;
  int sig = signalNamed(status);
  if (!ha::signalDumpsCore(sig)) return 0;
  ha::writeCrashReport({program, 0, sig, how == "dumped", label}, ha::crashReportsFolder());
  return 0;
}

// Standard input from /dev/null, output appended to the supervisor's log file.
void detachStandardFiles() {
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in >= 0) ::dup2(in, 0), ::close(in);
  std::string logFolder = ha::SystemPaths::get(ha::SystemPath::LogDir);
  int out = -1;
  if (ha::makeFolderPath(logFolder, 0755, false))
    out = ::open((logFolder + "/halvoagent-supervisor.log").c_str(),
                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out >= 0) ::dup2(out, 1), ::dup2(out, 2), ::close(out);
}

}  // namespace

int main(int argc, char** argv) {
  ha::answerHelpOrVersion(argc, argv, "halvoagent-supervisor", kUsageText);
  if (argc >= 3 && std::string_view(argv[1]) == "--record-exit") return recordExit(argv[2], argc >= 4 ? argv[3] : "");
  bool daemon = argc == 3 && std::string_view(argv[1]) == "--daemon";
  if (argc != 2 && !daemon) return usage("wrong number of arguments");
  std::string plistPath = argv[argc - 1];
  if (plistPath.starts_with("-")) return usage("a job file is needed, not " + plistPath);

  std::string why;
  auto job = ha::JobSpec::readFile(plistPath, &why);
  if (!job) {
    std::fprintf(stderr, "halvoagent-supervisor: %s: %s\n", plistPath.c_str(), why.c_str());
    return kUsage;
  }
  std::string pidFile = ha::supervisorPidFilePath(job->label);
  int lock = ha::lockSupervisorPidFile(pidFile);
  if (lock < 0) {
    std::fprintf(stderr, "halvoagent-supervisor: job %s is supervised already\n", job->label.c_str());
    return ha::kSupervisorAlreadyRunning;
  }
  if (daemon) {
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child > 0) {
      // The child shares the locked descriptor, so the lock outlives this process.
      return ha::writeSupervisorPid(lock, child) ? 0 : 1;
    }
    ::setsid();
    detachStandardFiles();
  } else if (!ha::writeSupervisorPid(lock, ::getpid())) {
    // The lock keeps a second supervisor out; the pid in the file only names the holder.
    ha::logError("Cannot write the supervisor's pid");
  }
  ha::setCurrentThreadName("supervisor");
  ha::JobSupervisor supervisor(*job, {ha::crashReportsFolder()});
  int rc = supervisor.run();
  ::unlink(pidFile.c_str());
  return rc;
}
