// labels: unit
#include "agent/agent_status_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ha::test {
namespace {

using Log = std::vector<std::string>;

// Writes down what reached it, and its own end.
class LoggingSink : public AgentStatusSink {
 public:
  LoggingSink(std::mutex& mutex, Log& log) : mutex_(mutex), log_(log) {}
  ~LoggingSink() override { add("sink gone"); }
  void sessionEvent() override { add("session event"); }
  void writeRunningSummary(bool listening) override { add(listening ? "summary" : "not running"); }
  void add(std::string entry) {
    std::lock_guard g(mutex_);
    log_.push_back(std::move(entry));
  }

 private:
  std::mutex& mutex_;
  Log& log_;
};

struct QueueFixture {
  std::mutex mutex;
  Log log;
  std::promise<void> secondStarted;
  std::unique_ptr<AgentStatusQueue> queue =
      std::make_unique<AgentStatusQueue>(std::make_unique<LoggingSink>(mutex, log));
  Log entries() {
    std::lock_guard g(mutex);
    return log;
  }
  // A first call that is still running when the second is posted: a queue that ran calls
  // side by side would start the second at once, and the first sees it start.
  void postSlowFirstCall() {
    queue->post([this, started = secondStarted.get_future().share()](AgentStatusSink& sink) {
      const bool overlapped = started.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
      static_cast<LoggingSink&>(sink).add(overlapped ? "first, overlapped by the second" : "first");
    });
    queue->post([this](AgentStatusSink& sink) {
      secondStarted.set_value();
      sink.sessionEvent();
    });
  }
};

TEST(AgentStatusQueue, CallsRunOneAtATimeInTheOrderPostedAndDrainWaitsForThem) {
  QueueFixture f;
  f.postSlowFirstCall();
  f.queue->writeRunningSummary(true);
  f.queue->drain();
  EXPECT_EQ(f.entries(), (Log{"first", "session event", "summary"}));
}

TEST(AgentStatusQueue, TheSinkGoesOnlyAfterTheLastQueuedCall) {
  QueueFixture f;
  f.postSlowFirstCall();
  f.queue->writeRunningSummary(false);
  f.queue.reset();
  EXPECT_EQ(f.entries(), (Log{"first", "session event", "not running", "sink gone"}));
}

}  // namespace
}  // namespace ha::test
