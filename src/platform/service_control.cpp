/*
 * Starts, ends and signals labelled jobs through one of two managers fixed at construction. Under
 * systemd the requests become systemctl commands on the label's unit, all built and judged by one
 * helper. Otherwise one supervisor process per job is launched from the property list and
 * afterwards found through its pid file and steered by signals. Loading reads the property list to
 * learn the label; the remaining calls need the label alone.
 */
#include "platform/service_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "platform/file_utilities.h"
#include "platform/job_spec.h"
#include "platform/job_supervisor.h"
#include "platform/process_spawn.h"
#include "platform/system_paths.h"

namespace ha {
namespace {

// systemctl is the host's own program: it is not moved by the system root.
constexpr const char* kSystemctl = "/usr/bin/systemctl";
constexpr const char* kSupervisorName = "halvoagent-supervisor";

// Returns false so that a caller can report and leave in one statement; a null error drops the
// text.
bool fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

// Takes the raw wait status, not an exit code: on Linux a program that exits with 3 yields 768
// here, which becomes "exit status 3".
std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

// The folder is looked up below the system root, so a root without it selects the supervisor even
// on a host that runs systemd.
ServiceControl::Manager ServiceControl::detectManager() {
  return isExistingFolder(SystemPaths::get(SystemPath::SystemdRunDir)) ? Manager::Systemd : Manager::Supervisor;
}

ServiceControl::ServiceControl(Manager manager, std::string supervisorProgram)
    : manager_(manager), supervisorProgram_(std::move(supervisorProgram)) {
  // The default is resolved once, here; a later change of the system root does not move the
  // program of an existing object.
  if (supervisorProgram_.empty())
    supervisorProgram_ = SystemPaths::get(SystemPath::ProgramsDir) + "/" + kSupervisorName;
}

bool ServiceControl::systemctl(const std::vector<std::string>& arguments, const std::string& label,
                               std::string* error) {
  // `arguments` must not be empty, as its first entry names the verb in the error text. For
  // {"enable", "--now"} and label "a" the command is systemctl --quiet enable --now a.service.
  std::vector<std::string> argv = {kSystemctl, "--quiet"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(unitName(label));
  // Recorded with -1 before the run, so a command that cannot be started or dies by a signal keeps
  // that value.
  lastCommand_ = {argv, -1};
  auto status = runProcess(argv, error);
  if (!status) return false;
  if (WIFEXITED(*status)) lastCommand_.status = WEXITSTATUS(*status);
  // The raw status is zero only for a normal exit with code 0, so this covers death by a signal as
  // well.
  if (*status != 0)
    return fail(error, "systemctl " + arguments.front() + " " + unitName(label) + ": " + describeStatus(*status));
  return true;
}

// Hands `done` back so that each exit of unload records its outcome and returns it together.
bool ServiceControl::recordSupervisorCall(const std::string& label, bool done) {
  lastCommand_ = {{supervisorProgram_, label}, done ? 0 : -1};
  return done;
}

bool ServiceControl::signalSupervisor(const std::string& label, int signal, std::string* error) {
  auto pid = runningSupervisor(supervisorPidFilePath(label));
  if (!pid) return fail(error, "job " + label + " is not loaded");
  if (::kill(*pid, signal) != 0)
    return fail(error, "cannot signal the supervisor of " + label + ": " + std::strerror(errno));
  return true;
}

bool ServiceControl::load(const std::string& jobPlistPath, std::string* error) {
  auto job = JobSpec::readFile(jobPlistPath, error);
  if (!job) return false;
  if (manager_ == Manager::Systemd) return systemctl({"enable", "--now"}, job->label, error);
  // Makes loading a running job a success. Two callers can both pass this check; the supervisor's
  // own exit code settles that case below.
  if (isLoaded(job->label)) return true;
  auto status = runProcess({supervisorProgram_, "--daemon", jobPlistPath}, error);
  if (!status) return false;
  // Another caller loaded it in the meantime: loaded all the same.
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == kSupervisorAlreadyRunning) return true;
  if (*status != 0)
    return fail(error, "the supervisor of " + job->label + " did not start: " + describeStatus(*status));
  return true;
}

bool ServiceControl::unload(const std::string& label, std::string* error) {
  if (manager_ == Manager::Systemd) return systemctl({"disable", "--now"}, label, error);
  std::string pidFile = supervisorPidFilePath(label);
  // The supervisor removes its pid file a moment before it exits; its lock on the file goes
  // only with the process. Held open here, the file tells when the supervisor is gone.
  UniqueFd held(::open(pidFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // Nothing to stop counts as done, so unloading a job twice succeeds.
  if (!held.valid() || !runningSupervisor(pidFile)) return recordSupervisorCall(label, true);
  if (!signalSupervisor(label, SIGTERM, error)) return recordSupervisorCall(label, false);
  // The steady clock keeps the wait the same length when the system time is set meanwhile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kUnloadWait);
  // A shared lock is refused while the supervisor has its exclusive one. Any failure is retried
  // until the deadline, about 500 tries at 20 ms; the lock gained goes when `held` is closed.
  while (::flock(held.get(), LOCK_SH | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() > deadline)
      return recordSupervisorCall(label, fail(error, "the supervisor of " + label + " did not stop"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return recordSupervisorCall(label, true);
}

bool ServiceControl::loadForSession(const std::string& jobPlistPath, std::string* error) {
  if (manager_ != Manager::Systemd) return load(jobPlistPath, error);
  auto job = JobSpec::readFile(jobPlistPath, error);
  return job && systemctl({"start"}, job->label, error);
}

bool ServiceControl::unloadForSession(const std::string& label, std::string* error) {
  if (manager_ != Manager::Systemd) return unload(label, error);
  return systemctl({"stop"}, label, error);
}

bool ServiceControl::start(const std::string& label, std::string* error) {
  if (manager_ == Manager::Systemd) return systemctl({"start"}, label, error);
  // The supervisor tells its requests apart by signal: SIGUSR2 starts the program, SIGUSR1 stops
  // it once, and SIGTERM ends the supervisor itself.
  return signalSupervisor(label, SIGUSR2, error);
}

bool ServiceControl::stop(const std::string& label, std::string* error) {
  // Like the supervisor's stop: the program ends once and the unit's restart brings it back.
  if (manager_ == Manager::Systemd) return systemctl({"kill", "--kill-whom=main", "--signal=SIGTERM"}, label, error);
  return signalSupervisor(label, SIGUSR1, error);
}

bool ServiceControl::isLoaded(const std::string& label) {
  // A nonzero exit simply means "no" here, so no error text is collected. The query still replaces
  // lastCommand_, so read the result of an earlier call first.
  if (manager_ == Manager::Systemd) return systemctl({"is-active"}, label, nullptr);
  return runningSupervisor(supervisorPidFilePath(label)).has_value();
}

}  // namespace ha
