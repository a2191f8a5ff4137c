// labels: unit concurrency
#include "agent/status_file_writer.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/status_file_io.h"
#include "base/plist.h"
#include "support/resident_pages.h"
#include "support/temp_dir.h"
#include "support/thread_wait.h"

using ha::Value;

namespace {

// Time that moves only when the test says so; a sleeping writer waits for it.
class ManualClock {
 public:
  ha::StatusClock clock() {
    return {[this] {
              std::lock_guard<std::mutex> g(m_);
              return t_;
            },
            [this](double d) {
              std::unique_lock<std::mutex> l(m_);
              double until = t_ + d;
              changed_.wait(l, [&] { return released_ || t_ >= until; });
              if (t_ < until) t_ = until;
            }};
  }
  // From now on a sleeper moves time on by itself, however late the writer runs.
  void release() {
    std::lock_guard<std::mutex> g(m_);
    released_ = true;
    changed_.notify_all();
  }
  void set(double t) {
    std::lock_guard<std::mutex> g(m_);
    t_ = t;
    changed_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  double t_ = 100;
  bool released_ = false;
};

Value summaryWith(int64_t events) {
  return Value::dictionary({{"runstat", Value::boolean(true)}, {"totalsct", Value(events)}});
}

int64_t eventsInFile(const std::string& path) {
  auto v = ha::readPropertyListFile(path);
  const Value* n = v ? v->find("totalsct") : nullptr;
  return n ? n->longLongValue() : -1;
}

}  // namespace

// Ten changes within half a second: one or two writes, and the file shows the tenth.
TEST(RunningSummaryWriter, BurstCollapsesIntoAtMostTwoWrites) {
  ha::test::TempDir dir;
  std::string path = (dir / ".ha_running_status").string();
  ManualClock clock;
  std::atomic<int64_t> events{0};
  {
    ha::RunningSummaryWriter writer(
        path, [&] { return summaryWith(events.load()); }, clock.clock());
    for (int i = 1; i <= 10; ++i) {
      clock.set(100 + 0.05 * (i - 1));
      events = i;
      writer.writeRunningSummary();
    }
    clock.release();  // let a throttled write go
    writer.waitUntilIdle();
    EXPECT_GE(writer.writesDone(), 1u);
    EXPECT_LE(writer.writesDone(), 2u);
    EXPECT_EQ(eventsInFile(path), 10);
  }
}

// A change while a throttled write waits is in that write; one after it gets its own.
TEST(RunningSummaryWriter, ChangeAfterAWriteIsWrittenToo) {
  ha::test::TempDir dir;
  std::string path = (dir / "status").string();
  ManualClock clock;
  std::atomic<int64_t> events{1};
  ha::RunningSummaryWriter writer(
      path, [&] { return summaryWith(events.load()); }, clock.clock());
  writer.writeRunningSummary();
  writer.waitUntilIdle();
  EXPECT_EQ(eventsInFile(path), 1);
  events = 2;
  writer.writeRunningSummary();
  clock.release();
  writer.waitUntilIdle();
  EXPECT_EQ(writer.writesDone(), 2u);
  EXPECT_EQ(eventsInFile(path), 2);
}

// The summary of every session is built afresh for each write, and between the objects
// the sessions keep, what it frees would stay resident: the write gives those pages back.
TEST(RunningSummaryWriter, AWriteGivesBackTheHeapPagesFreedBeforeIt) {
  if (ha::test::kSanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own pages";
  ha::test::TempDir dir;
  std::string path = (dir / "status").string();
  ManualClock clock;
  std::optional<ha::test::FreedBetweenLive> heap;
  ha::RunningSummaryWriter writer(
      path,
      [&] {
        heap.emplace();  // on the writer's thread, as a summary's passing work is
        return summaryWith(1);
      },
      clock.clock());
  writer.writeRunningSummary();
  writer.waitUntilIdle();
  ASSERT_TRUE(heap);
  EXPECT_LT(heap->residentFreedPages(), heap->kCount) << "of " << heap->wholePagesFreed() << " freed";
  EXPECT_TRUE(heap->liveBytesKept());
}

// A flush within 0.95 s of the last honoured one does nothing.
// The last word at shutdown does not wait out the interval behind a queued write: the
// queued one gives way while the clock stays short of the interval.
TEST(RunningSummaryWriter, ImmediateWriteDoesNotWaitOutTheInterval) {
  ha::test::TempDir dir;
  std::string path = (dir / "status").string();
  ManualClock clock;
  ha::RunningSummaryWriter writer(
      path, [&] { return summaryWith(1); }, clock.clock());
  writer.writeRunningSummary();
  writer.waitUntilIdle();
  writer.writeRunningSummary();  // waits for the interval to pass
  auto done = std::async(std::launch::async, [&] { return writer.writeImmediately(summaryWith(99)); });
  // Let the waiting write take a 50 ms step now and then, never as far as the interval.
  for (double t = 100.05; t < 100.9 && done.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready;
       t += 0.05) {
    clock.set(t);
  }
  bool gaveWay = done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  clock.release();
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(gaveWay);
  EXPECT_EQ(writer.writesDone(), 2u);
  EXPECT_EQ(eventsInFile(path), 99);
}

TEST(RunningSummaryWriter, FlushRequestsAreThrottled) {
  ha::test::TempDir dir;
  ManualClock clock;
  int refreshes = 0;
  ha::RunningSummaryWriter writer((dir / "status").string(), [] { return summaryWith(0); }, clock.clock());
  writer.setFlushRefresh([&] { ++refreshes; });
  auto observer = writer.flushObserver();
  const struct {
    double at;
    bool honoured;
  } requests[] = {{100.0, true}, {100.5, false}, {101.0, true}, {101.5, false}, {103.0, true}};
  for (const auto& r : requests) {
    clock.set(r.at);
    int before = refreshes;
    if (r.at == 101.5) {
      observer("com.velltechnologies.halvoagent.flush_cinfo", {}, 501);
      EXPECT_EQ(refreshes, before) << r.at;
    } else {
      EXPECT_EQ(writer.flushConnectionInfo(), r.honoured) << r.at;
      EXPECT_EQ(refreshes - before, r.honoured ? 1 : 0) << r.at;
    }
  }
  clock.release();
  writer.waitUntilIdle();
}

// A reader holding its shared lock holds the writer back; the write goes through after.
TEST(StatusFileIO, SharedLockDelaysTheWrite) {
  ha::test::TempDir dir;
  std::string path = (dir / "status").string();
  ASSERT_TRUE(ha::writeStatusPropertyList(path, summaryWith(1), 0644).written);
  std::atomic<bool> done{false};
  std::atomic<pid_t> writerThread{0};
  ha::StatusWriteResult result;
  std::thread writer;
  {
    ha::StatusFileLock reader(path, ha::StatusFileLock::Mode::Shared);
    ASSERT_TRUE(reader.held());
    writer = std::thread([&] {
      writerThread = ::gettid();
      result = ha::writeStatusPropertyList(path, summaryWith(2), 0644, 30.0);
      done = true;
    });
    // Refused the lock, the writer waits to try again.
    EXPECT_TRUE(ha::test::threadWaitsIn(writerThread, {SYS_clock_nanosleep, SYS_nanosleep}, 60));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(eventsInFile(path), 1);
  }
  writer.join();
  EXPECT_TRUE(result.written);
  EXPECT_FALSE(result.lockTimedOut);
  EXPECT_EQ(eventsInFile(path), 2);
}

// A reader that never lets go delays the writer only by the bound.
TEST(StatusFileIO, StuckReaderIsOutwaitedByTheBound) {
  ha::test::TempDir dir;
  std::string path = (dir / "status").string();
  ASSERT_TRUE(ha::writeStatusPropertyList(path, summaryWith(1), 0644).written);
  ha::StatusFileLock reader(path, ha::StatusFileLock::Mode::Shared);
  ASSERT_TRUE(reader.held());
  ha::StatusWriteResult r = ha::writeStatusPropertyList(path, summaryWith(2), 0644, 0.3);
  EXPECT_TRUE(r.written);
  EXPECT_TRUE(r.lockTimedOut);
  EXPECT_EQ(eventsInFile(path), 2);
}

// 200 writes of changing size while a reader polls 1,000 times: every read is a whole list.
TEST(StatusFileIO, ReaderNeverSeesAPartialFile) {
  ha::test::TempDir dir;
  std::string path = (dir / "status").string();
  Value first = summaryWith(0);
  first.set("blob", Value::data(ha::Bytes(1, 0)));
  ASSERT_TRUE(ha::writeStatusPropertyList(path, first, 0644).written);
  std::atomic<int> bad{0};
  std::thread reader([&] {
    for (int i = 0; i < 1000; ++i) {
      auto v = i % 2 ? ha::readPropertyListFile(path) : ha::readStatusPropertyList(path);
      if (!v || !v->find("runstat") || !v->find("blob")) ++bad;
    }
  });
  for (int i = 1; i <= 200; ++i) {
    Value v = summaryWith(i);
    v.set("blob", Value::data(ha::Bytes(size_t(i % 7) * 4000 + 1, uint8_t(i))));
    ASSERT_TRUE(ha::writeStatusPropertyList(path, v, 0644).written);
  }
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(eventsInFile(path), 200);
}
