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

// Forks a child whose exit hangs, signals it and answers its exit status (or -1).
int statusAfterHungExit(LastResort lastResort, const std::string& marker) {
  pid_t child = fork();
  if (child == 0) {
    ha::blockExitSignalsAndIgnoreBrokenPipe();
    std::function<void()> work;
    if (lastResort == LastResort::WritesMarker) work = [marker] { std::ofstream(marker) << "stopped"; };
    if (lastResort == LastResort::Hangs) work = [] { std::this_thread::sleep_for(std::chrono::hours(1)); };
    ha::startExitSignalThread([](int) { std::this_thread::sleep_for(std::chrono::hours(1)); }, work, 0.2);
    for (;;) pause();
  }
  // The signal stays pending until the child's signal thread takes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(child, SIGTERM);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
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
