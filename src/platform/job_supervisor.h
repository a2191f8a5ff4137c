#pragma once
// Our own small service manager, for machines where systemd does not run: it starts the
// program of one job, starts it again after it exits (when the job keeps alive) no sooner
// than the throttle interval after the last start, writes a crash report when the program
// died of a signal that dumps core, and ends the program when it is told to stop.
//
// Signals to the supervisor: SIGTERM, SIGINT or SIGHUP stop it (the program gets SIGTERM
// and, when it has not exited after kStopGrace seconds, SIGKILL); SIGUSR1 stops the program
// (a job that keeps alive is started again after the throttle); SIGUSR2 starts the
// program when it is not running.
//
// One supervisor runs per job: it holds an exclusive flock on the job's pid file, which
// names its pid, for as long as it runs.
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/job_spec.h"

namespace ha {

class JobSupervisor {
 public:
  static constexpr double kStopGrace = 4.5;

  struct Options {
    std::string crashReportsFolder;  // where crash reports go
    double stopGrace = kStopGrace;
  };

  JobSupervisor(JobSpec job, Options options);

  // Supervises until told to stop; returns the supervisor's exit status. Blocks the signals
  // above in the calling thread: call it from the main thread of a process that has no
  // other threads.
  int run();

 private:
  void startProgram(double now);
  void reap();
  void stopProgram();

  JobSpec job_;
  Options options_;
  pid_t child_ = -1;
  double lastStart_ = -1e18;
  bool startWanted_ = true;
};

// Exit status of a supervisor started for a job that another supervisor runs already.
inline constexpr int kSupervisorAlreadyRunning = 3;

// The pid file of the supervisor of `label`, in SystemPath::RunDir.
std::string supervisorPidFilePath(const std::string& label);
// Takes the pid file's lock: the open descriptor (keep it open while supervising), or -1
// when another supervisor holds it or it cannot be opened.
int lockSupervisorPidFile(const std::string& path);
// Writes `pid` into the locked pid file.
[[nodiscard]] bool writeSupervisorPid(int fd, pid_t pid);
// The pid of the supervisor that holds the pid file's lock, or nothing when none runs.
std::optional<pid_t> runningSupervisor(const std::string& path);

}  // namespace ha
