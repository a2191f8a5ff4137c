// labels: unit
// The exit watchdog in a child process whose orderly exit hangs: the last-resort work runs
// and the process still ends with status 1, also when that work hangs as well.
#include "agent/exit_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace {

enum class LastResort { None, WritesMarker, Hangs };

// Forks a child whose exit hangs, signals it once its signal thread is in place and
// answers its exit status (or -1).
int statusAfterHungExit(LastResort lastResort, const std::string& marker) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    ha::blockExitSignalsAndIgnoreBrokenPipe();
    std::function<void()> work;
    if (lastResort == LastResort::WritesMarker) work = [marker] { std::ofstream(marker) << "stopped"; };
    if (lastResort == LastResort::Hangs) work = [] { std::this_thread::sleep_for(std::chrono::hours(1)); };
    ha::startExitSignalThread([](int) { std::this_thread::sleep_for(std::chrono::hours(1)); }, work, 0.2);
    // From here a SIGTERM waits for the signal thread, however loaded the machine is.
    if (write(ready[1], "r", 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  const bool childReady = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  kill(child, SIGTERM);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !childReady) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ExitWatchdog, RunsTheLastResortThenEndsTheProcess) {
  ha::test::TempDir dir;
  std::string marker = (dir.path() / "marker").string();
  EXPECT_EQ(statusAfterHungExit(LastResort::WritesMarker, marker), 1);
  std::ifstream in(marker);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "stopped");
}

TEST(ExitWatchdog, EndsTheProcessWhenTheLastResortHangsToo) {
  EXPECT_EQ(statusAfterHungExit(LastResort::Hangs, ""), 1);
  EXPECT_EQ(statusAfterHungExit(LastResort::None, ""), 1);
}

}  // namespace
