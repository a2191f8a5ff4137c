/*
 * Wraps the asynchronous fetcher in a blocking call: the callback may refer to this stack frame
 * because the function stays in it until `done` is set.
 */
#include "agent/ddns/fetch_and_wait.h"

#include <chrono>
#include <thread>

namespace ha {

bool fetchAndWait(RunLoop& loop, URLRequest request, const HTTPFetcher::Action& onReply) {
  bool done = false;
  HTTPFetcher fetcher(
      std::move(request),
      [&](HTTPFetcher& f) {
        onReply(f);
        done = true;
      },
      loop);
  if (!fetcher.start()) return false;
  while (!done) {
    loop.runFor(0.01);
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ha
