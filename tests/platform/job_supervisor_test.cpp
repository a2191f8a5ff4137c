// labels: integration
// The supervisor program and ServiceControl on it, with small shell jobs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/plist.h"
#include "platform/crash_reports.h"
#include "platform/job_supervisor.h"
#include "platform/process_spawn.h"
#include "platform/service_control.h"
#include "support/temp_root.h"
#include "support/test_paths.h"

using ha::Value;

namespace {

// Runs the built supervisor program on small shell jobs and watches it from outside. Each Job
// writes a script and its property list to a temporary root; the script appends its pid to a file
// at every start, so the tests learn of starts and restarts by polling that file. Most tests start
// the supervisor as a child and must end it with stopSupervisor, which also reaps it. The
// ServiceControl test loads and unloads it through that class instead, and the last test uses its
// mode for recording a service's exit.
const std::string kSupervisor = std::string(HA_BINARY_DIR) + "/src/halvoagent-supervisor";
constexpr const char* kLabel = "com.example.testjob";

// Polls every 20 ms and tests the condition before the deadline, so it is checked at least once.
// The steady clock keeps the limit unaffected by changes of the system time.
bool waitUntil(const std::function<bool()>& done, double seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Signal 0 delivers nothing and only looks the pid up. ESRCH alone counts as gone: EPERM would
// mean that the process exists, and one that has ended but is not yet reaped is still found.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A job whose program is a shell script that records each start's pid in "starts".
struct Job {
  // Must stay the first member: the initialisers of the paths below use it, and members are
  // initialised in declaration order.
  ha::test::TempRoot root;
  std::string starts = root / "starts";
  std::string script = root / "testjob";
  std::string plist = root / "testjob.plist";

  Job(const std::string& body, bool keepAlive, int throttle, Value::Dictionary extra = {}) {
    // The pid is recorded before the body runs. A body that uses exec keeps this pid, so the
    // recorded number is also that of the long-running command.
    ha::test::writeTextFile(script, "#!/bin/sh\necho $$ >> '" + starts + "'\n" + body + "\n", 0755);
    Value::Dictionary d = {{"Label", Value(kLabel)},
                           {"ProgramArguments", Value::array({Value(script)})},
                           {"KeepAlive", Value::boolean(keepAlive)},
                           {"ThrottleInterval", Value(int64_t(throttle))}};
    // Extra keys come last and so may replace the defaults above.
    for (auto& [k, v] : extra) d[k] = v;
    Value job(d);
    EXPECT_TRUE(ha::writePropertyListFile(plist, job, ha::PlistFormat::XML));
  }

  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::istringstream in(ha::test::readTextFile(starts));
    // Reading stops at the first text that is not a number, so an empty file gives an empty list.
    for (long pid; in >> pid;) out.push_back(pid_t(pid));
    return out;
  }

  pid_t startSupervisor() const {
    auto pid = ha::spawnProcess({kSupervisor, plist});
    return pid ? *pid : -1;
  }
};

// Stops a foreground supervisor: its exit status, or -1 when it did not end.
int stopSupervisor(pid_t supervisor) {
  ::kill(supervisor, SIGTERM);
  int status = -1;
  // With WNOHANG, waitpid returns 0 while the supervisor runs, and its pid once it has ended and
  // been reaped.
  bool ended = waitUntil([&] { return ::waitpid(supervisor, &status, WNOHANG) == supervisor; });
  if (!ended) {
    ::kill(supervisor, SIGKILL);
    ::waitpid(supervisor, &status, 0);
    return -1;
  }
  // Death by a signal also gives -1, so a result of 0 proves an orderly exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(JobSupervisor, StartsTheJobAgainAfterItExitsAndEndsItWhenStopped) {
  // The first start finds no marker file, creates it and exits with 1; the second finds it and
  // sleeps. Exactly two starts are therefore expected.
  Job job(
      "[ -e \"$0.once\" ] || { touch \"$0.once\"; exit 1; }\n"
      "exec sleep 60",
      /*keepAlive=*/true, /*throttle=*/1);
  pid_t supervisor = job.startSupervisor();
  ASSERT_GT(supervisor, 0);
  ASSERT_TRUE(waitUntil([&] { return job.pids().size() >= 2; })) << "not started again";
  pid_t second = job.pids()[1];
  EXPECT_FALSE(processGone(second));
  EXPECT_EQ(ha::runningSupervisor(ha::supervisorPidFilePath(kLabel)), supervisor);

  EXPECT_EQ(stopSupervisor(supervisor), 0);
  EXPECT_TRUE(processGone(second));
  // Still two: ending the job on the way out did not count as an exit to restart after.
  EXPECT_EQ(job.pids().size(), 2u);
  EXPECT_FALSE(ha::runningSupervisor(ha::supervisorPidFilePath(kLabel)));
  // An exit with a status is no crash.
  EXPECT_FALSE(ha::newestCrashReportDate("testjob", ha::crashReportsFolder()));
}

TEST(JobSupervisor, GivesTheJobItsOpenFileLimit) {
  Job job("ulimit -n > \"$0.files\"; exec sleep 60", /*keepAlive=*/false, /*throttle=*/1,
          {{"SoftResourceLimits", Value::dictionary({{"NumberOfFiles", Value(int64_t(321))}})}});
  pid_t supervisor = job.startSupervisor();
  ASSERT_GT(supervisor, 0);
  // The shell creates the file before ulimit writes to it, so the test waits for the newline and
  // not just for the file.
  ASSERT_TRUE(waitUntil([&] { return ha::test::readTextFile(job.script + ".files").find('\n') != std::string::npos; }));
  EXPECT_EQ(ha::test::readTextFile(job.script + ".files"), "321\n");
  EXPECT_EQ(stopSupervisor(supervisor), 0);
}

TEST(JobSupervisor, KillsAJobThatIgnoresTheStopSignal) {
  // The ignored signal is inherited by each sleep, too. The sleeps are short so that one left
  // behind when the shell is killed ends by itself almost at once.
  Job job("trap '' TERM\nwhile :; do sleep 0.05; done", /*keepAlive=*/true, /*throttle=*/1);
  pid_t supervisor = job.startSupervisor();
  ASSERT_GT(supervisor, 0);
  ASSERT_TRUE(waitUntil([&] { return !job.pids().empty(); }));
  EXPECT_EQ(stopSupervisor(supervisor), 0);
  EXPECT_TRUE(processGone(job.pids().front()));
}

TEST(JobSupervisor, WritesACrashReportWhenTheJobDiesOfACoreSignal) {
  // The script sends the signal to its own shell. The report is filed under "testjob", the
  // script's file name, not under the job's label.
  Job job("kill -SEGV $$", /*keepAlive=*/false, /*throttle=*/1);
  pid_t supervisor = job.startSupervisor();
  ASSERT_GT(supervisor, 0);
  ASSERT_TRUE(waitUntil([&] { return ha::newestCrashReportDate("testjob", ha::crashReportsFolder()).has_value(); }));
  // Without KeepAlive the job is not started again, and the supervisor stays loaded.
  EXPECT_EQ(job.pids().size(), 1u);
  EXPECT_EQ(stopSupervisor(supervisor), 0);
}

TEST(JobSupervisor, OneSupervisorPerJob) {
  Job job("exec sleep 60", /*keepAlive=*/true, /*throttle=*/1);
  pid_t supervisor = job.startSupervisor();
  ASSERT_GT(supervisor, 0);
  // Once the job has started, the first supervisor is known to be up, so the second cannot win the
  // race.
  ASSERT_TRUE(waitUntil([&] { return !job.pids().empty(); }));
  auto second = ha::runProcess({kSupervisor, job.plist});
  ASSERT_TRUE(second);
  EXPECT_TRUE(WIFEXITED(*second) && WEXITSTATUS(*second) == ha::kSupervisorAlreadyRunning);
  EXPECT_EQ(stopSupervisor(supervisor), 0);
}

TEST(ServiceControl, LoadStopStartAndUnloadThroughTheSupervisor) {
  Job job("exec sleep 60", /*keepAlive=*/true, /*throttle=*/1);
  ha::ServiceControl control(ha::ServiceControl::Manager::Supervisor, kSupervisor);
  EXPECT_EQ(ha::ServiceControl::detectManager(), ha::ServiceControl::Manager::Supervisor);  // no systemd in the root
  EXPECT_FALSE(control.isLoaded(kLabel));
  std::string error;
  ASSERT_TRUE(control.load(job.plist, &error)) << error;
  EXPECT_TRUE(control.isLoaded(kLabel));
  ASSERT_TRUE(control.load(job.plist, &error)) << error;  // loaded already: nothing more
  // One start after two loads shows that the second load did not launch another copy.
  ASSERT_TRUE(waitUntil([&] { return job.pids().size() == 1; }));

  // Stop ends the program once; the job keeps alive, so it comes back.
  ASSERT_TRUE(control.stop(kLabel, &error)) << error;
  ASSERT_TRUE(waitUntil([&] { return job.pids().size() == 2; }));
  EXPECT_TRUE(waitUntil([&] { return processGone(job.pids()[0]); }));

  pid_t last = job.pids()[1];
  // Read before the unload, since the pid file is gone afterwards.
  auto supervisor = ha::runningSupervisor(ha::supervisorPidFilePath(kLabel));
  ASSERT_TRUE(supervisor);
  ASSERT_TRUE(control.unload(kLabel, &error)) << error;
  EXPECT_FALSE(control.isLoaded(kLabel));
  // Unloaded means the supervisor has exited, not only that it removed its pid file: a load
  // right after must not meet it.
  std::error_code ec;
  // The link cannot be read once the process has ended, even if it is not yet reaped, where kill
  // with signal 0 would still find it. The error code overload returns an empty path instead of
  // throwing.
  EXPECT_TRUE(std::filesystem::read_symlink("/proc/" + std::to_string(*supervisor) + "/exe", ec).empty());
  EXPECT_TRUE(waitUntil([&] { return processGone(last); }));
  EXPECT_TRUE(control.unload(kLabel, &error));  // not loaded: nothing to do
  EXPECT_FALSE(control.start(kLabel, &error));
  EXPECT_FALSE(control.load(job.root / "missing.plist", &error));
}

TEST(SupervisorProgram, RecordsTheExitOfASystemdServiceThatDumpedCore) {
  ha::test::TempRoot root;
  // systemd describes how a service ended in EXIT_CODE and EXIT_STATUS, the latter a number or a
  // signal name. The ABRT case shows that a core signal is enough for a report, even when the code
  // is "killed" and not "dumped".
  const struct {
    const char* code;
    const char* status;
    bool report;
  } cases[] = {
      {"exited", "1", false},
      {"killed", "TERM", false},
      {"killed", "ABRT", true},
      {"dumped", "SEGV", true},
  };
  for (const auto& c : cases) {
    // Each case starts without reports, or the one from ABRT would still be found in the SEGV
    // case.
    ha::test::removeTree(ha::crashReportsFolder());
    ::setenv("EXIT_CODE", c.code, 1);
    ::setenv("EXIT_STATUS", c.status, 1);
    auto status = ha::runProcess({kSupervisor, "--record-exit", "HalvoAgentRemote", kLabel});
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(ha::newestCrashReportDate("HalvoAgentRemote", ha::crashReportsFolder()).has_value(), c.report)
        << c.code << " " << c.status;
  }
  ::unsetenv("EXIT_CODE");
  ::unsetenv("EXIT_STATUS");
}
