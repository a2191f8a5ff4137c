#pragma once
// Loading, unloading, starting and stopping the system's jobs. Where systemd runs, a job
// is the unit "<Label>.service" and every call is a `systemctl` command; elsewhere a job
// is run by our own supervisor (halvoagent-supervisor) from its job property list.
//
// Loaded means kept running by the manager: a supervisor runs for the label, or the unit
// is active. Stopping a job that keeps alive ends the program once; it is started again.
#include <optional>
#include <string>
#include <vector>

namespace ha {

class ServiceControl {
 public:
  enum class Manager { Systemd, Supervisor };

  // Systemd when it is the service manager (SystemPath::SystemdRunDir exists).
  static Manager detectManager();

  // `supervisorProgram`: the supervisor's path; "" for the installed one in the programs
  // folder.
  explicit ServiceControl(Manager manager = detectManager(), std::string supervisorProgram = "");

  Manager manager() const { return manager_; }

  // Starts keeping the job of a job property list running.
  [[nodiscard]] bool load(const std::string& jobPlistPath, std::string* error = nullptr);
  // Stops the job's program and no longer keeps it running; waits until it is gone
  // (at most kUnloadWait seconds with the supervisor).
  [[nodiscard]] bool unload(const std::string& label, std::string* error = nullptr);
  // The same for this start of the system only: systemd starts or stops the unit without
  // enabling or disabling it; the supervisor has one form.
  [[nodiscard]] bool loadForSession(const std::string& jobPlistPath, std::string* error = nullptr);
  [[nodiscard]] bool unloadForSession(const std::string& label, std::string* error = nullptr);
  [[nodiscard]] bool start(const std::string& label, std::string* error = nullptr);
  [[nodiscard]] bool stop(const std::string& label, std::string* error = nullptr);
  bool isLoaded(const std::string& label);

  // The last command a call of this object ran: its arguments (argv[0] the program) and
  // exit status; -1 when it did not exit normally or did not run. A call of the supervisor
  // form of unload runs no command: it records the supervisor's path and the label, status 0
  // when it succeeded and -1 when it failed.
  struct Command {
    std::vector<std::string> argv;
    int status = -1;
  };
  const Command& lastCommand() const { return lastCommand_; }

  static constexpr double kUnloadWait = 10;
  static std::string unitName(const std::string& label) { return label + ".service"; }

 private:
  [[nodiscard]] bool systemctl(const std::vector<std::string>& arguments, const std::string& label, std::string* error);
  [[nodiscard]] bool signalSupervisor(const std::string& label, int signal, std::string* error);

  bool recordSupervisorCall(const std::string& label, bool done);

  Manager manager_;
  std::string supervisorProgram_;
  Command lastCommand_;
};

}  // namespace ha
