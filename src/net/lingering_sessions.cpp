#include "net/lingering_sessions.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/console_log.h"

namespace ha::lingering {
namespace {

struct Session {
  Remaining remaining;
  std::function<void()> end;
};

struct Keeper {
  std::mutex mutex;
  std::condition_variable wake;
  bool woken = false;
  bool running = false;
  std::vector<Session> arriving;  // handed over, not yet seen by the keeper thread

  void run() {
    std::vector<Session> kept;  // the keeper thread's own: looked at without the lock
    std::optional<Clock::time_point> next;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(mutex);
        const auto due = [this] { return woken || !arriving.empty(); };
        if (next) wake.wait_until(l, *next, due);
        else wake.wait(l, due);
        woken = false;
        std::move(arriving.begin(), arriving.end(), std::back_inserter(kept));
        arriving.clear();
      }
      next.reset();
      std::vector<Session> over;
      const auto now = Clock::now();
      for (auto it = kept.begin(); it != kept.end();) {
        if (auto left = it->remaining()) {
          // A millisecond beyond the limit, so that the next look finds it passed.
          const auto at = now + *left + std::chrono::milliseconds(1);
          next = next ? std::min(*next, at) : at;
          ++it;
        } else {
          over.push_back(std::move(*it));
          it = kept.erase(it);
        }
      }
      for (auto& s : over) {
        try {
          s.end();
        } catch (const std::exception& e) {
          logError("Exception raised while ending a closed session: %s", e.what());
        }
      }
    }
  }
};

Keeper& keeper() {
  // Never destroyed: the keeper thread may still be using it while the process exits.
  static auto* k = new Keeper();
  return *k;
}

}  // namespace

bool keep(Remaining remaining, std::function<void()> end) {
  Keeper& k = keeper();
  std::lock_guard<std::mutex> g(k.mutex);
  if (!k.running) {
    try {
      std::thread([&k] {
        setCurrentThreadName("lingering");
        k.run();
      }).detach();
    } catch (const std::system_error& e) {
      logError("Could not start the thread that keeps closed sessions: %s", e.what());
      return false;
    }
    k.running = true;
  }
  k.arriving.push_back({std::move(remaining), std::move(end)});
  k.wake.notify_one();
  return true;
}

void wake() {
  Keeper& k = keeper();
  {
    std::lock_guard<std::mutex> g(k.mutex);
    k.woken = true;
  }
  k.wake.notify_one();
}

}  // namespace ha::lingering
