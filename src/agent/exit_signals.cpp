#include "agent/exit_signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/console_log.h"

namespace ha {

namespace {

sigset_t exitSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGTERM, SIGTSTP}) sigaddset(&set, s);
  return set;
}

}  // namespace

void blockExitSignalsAndIgnoreBrokenPipe() {
  sigset_t set = exitSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action {};
  if (sigaction(SIGPIPE, nullptr, &action) == 0) {
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
  }
}

void startExitSignalThread(std::function<void(int)> onSignal) {
  std::thread([onSignal = std::move(onSignal)] {
    setCurrentThreadName("signals");
    sigset_t set = exitSignalSet();
    int number = 0;
    while (sigwait(&set, &number) != 0) {
    }
    std::thread([number] {
      setCurrentThreadName("exit watchdog");
      std::this_thread::sleep_for(std::chrono::duration<double>(kExitWatchdogSeconds));
      logError("Exit after signal %d did not finish in time; exiting now.", number);
      exitNow(1);
    }).detach();
    onSignal(number);
    // Further exit signals stay blocked and pending: the exit is already under way.
  }).detach();
}

void exitNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace ha
