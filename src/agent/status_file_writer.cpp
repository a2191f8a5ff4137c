#include "agent/status_file_writer.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/console_log.h"
#include "base/heap_release.h"

namespace ha {

StatusClock StatusClock::real() {
  return {[] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); },
          [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }};
}

RunningSummaryWriter::RunningSummaryWriter(std::string path, Builder build, StatusClock clock, double lockBound)
    : path_(std::move(path)), build_(std::move(build)), clock_(std::move(clock)), lockBound_(lockBound) {}

RunningSummaryWriter::~RunningSummaryWriter() { queue_.waitAll(); }

void RunningSummaryWriter::writeRunningSummary() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (writeQueued_) return;  // that write has not built its summary yet: it will show this change
    writeQueued_ = true;
  }
  queue_.add([this] { runQueuedWrite(); });
}

void RunningSummaryWriter::runQueuedWrite() {
  for (;;) {
    std::optional<double> last;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (immediateWrites_ > 0) {
        writeQueued_ = false;
        return;  // an immediate write has the last word: no need to wait out the interval
      }
      last = lastWriteEnd_;
    }
    if (!last || clock_.now() - *last >= kStatusWriteInterval) break;
    clock_.sleepFor(0.05);
  }
  {
    // From here on a new request needs a write of its own: this one may already miss it.
    std::lock_guard<std::mutex> g(mutex_);
    writeQueued_ = false;
  }
  (void)writeValue(build_());  // a failure is logged there; the next request writes again
  // The summary of every session, built and freed at each write (and the logins that
  // prompted it), leaves free blocks between the objects sessions keep: with thousands of
  // idle sessions their pages were a fifth of what each session held resident.
  releaseFreeHeapPages();
}

bool RunningSummaryWriter::writeValue(const Value& summary) {
  StatusWriteResult r = writeStatusPropertyList(path_, summary, kStatusFileMode, lockBound_);
  if (!r.written) {
    logError("Cannot write the status file: %s", r.error.c_str());
    return false;
  }
  std::lock_guard<std::mutex> g(mutex_);
  lastWriteEnd_ = clock_.now();
  ++writes_;
  return true;
}

bool RunningSummaryWriter::writeImmediately(const Value& summary) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    ++immediateWrites_;
  }
  if (!queue_.isQueueThread()) queue_.waitAll();
  bool written = writeValue(summary);
  std::lock_guard<std::mutex> g(mutex_);
  --immediateWrites_;
  return written;
}

void RunningSummaryWriter::waitUntilIdle() { queue_.waitAll(); }

void RunningSummaryWriter::setFlushRefresh(std::function<void()> refresh) {
  std::lock_guard<std::mutex> g(mutex_);
  flushRefresh_ = std::move(refresh);
}

bool RunningSummaryWriter::flushConnectionInfo() {
  std::function<void()> refresh;
  {
    std::lock_guard<std::mutex> g(mutex_);
    double now = clock_.now();
    if (lastFlush_ && now - *lastFlush_ <= kStatusFlushInterval) return false;
    lastFlush_ = now;
    refresh = flushRefresh_;
  }
  if (refresh) refresh();
  writeRunningSummary();
  return true;
}

DistributedNotificationCenter::Observer RunningSummaryWriter::flushObserver() {
  // Any user's monitor may ask: a flush only rewrites what the file already shows.
  return [this](const std::string&, const NotificationInfo&, uid_t) { flushConnectionInfo(); };
}

uint64_t RunningSummaryWriter::writesDone() const {
  std::lock_guard<std::mutex> g(mutex_);
  return writes_;
}

bool ensureStatusFilePlaceholder(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0) return true;
  StatusWriteResult r = writeStatusPropertyList(path, Value::dictionary(), kStatusFileMode);
  if (!r.written) logError("Cannot create the status file: %s", r.error.c_str());
  return r.written;
}

}  // namespace ha
