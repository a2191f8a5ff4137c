/*
 * Collects the exit signals with sigwait on a detached thread, which arms a detached watchdog and
 * then calls onSignal. The mask must be in place before other threads start, because a thread with
 * these signals unblocked could receive one and take its default action.
 */
#include "agent/exit_signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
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
  // The current action is read first so that only its handler changes. With SIGPIPE ignored,
  // writing to a closed peer fails with EPIPE.
  if (sigaction(SIGPIPE, nullptr, &action) == 0) {
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
  }
}

void startExitSignalThread(std::function<void(int)> onSignal, std::function<void()> lastResort,
                           double watchdogSeconds) {
  std::thread([onSignal = std::move(onSignal), lastResort = std::move(lastResort), watchdogSeconds] {
    setCurrentThreadName("signals");
    sigset_t set = exitSignalSet();
    int number = 0;
    while (sigwait(&set, &number) != 0) {}
    // Armed before onSignal(), so a callback that hangs is covered too. By default the two waits
    // add up to at most 5 + 2 = 7 seconds.
    std::thread([number, lastResort, watchdogSeconds] {
      setCurrentThreadName("exit watchdog");
      std::this_thread::sleep_for(std::chrono::duration<double>(watchdogSeconds));
      logError("Exit after signal %d did not finish in time; exiting now.", number);
      if (lastResort) {
        // On a thread of its own: the work may block on whatever hung the orderly exit.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        std::thread([lastResort, done] {
          setCurrentThreadName("exit last resort");
          lastResort();
          done->set_value();
        }).detach();
        finished.wait_for(std::chrono::duration<double>(kExitLastResortSeconds));
      }
      exitNow(1);
    }).detach();
    onSignal(number);
    // Further exit signals stay blocked and pending: the exit is already under way.
  }).detach();
}

void exitNow(int status) {
  // _exit() does not flush stdio, so buffered output would be lost without this.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace ha
