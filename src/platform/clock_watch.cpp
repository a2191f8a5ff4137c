#include "platform/clock_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "base/console_log.h"
#include "platform/run_loop.h"
#include "platform/system_paths.h"

namespace ha {
namespace {

// A wall-clock timer due at the end of time: it never fires, and setting the clock cancels
// it, which makes it readable (read fails with ECANCELED) until it is armed again.
class CancelOnSetTimer : public ClockChangeSource {
 public:
  CancelOnSetTimer() : fd_(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK)) {
    if (fd_ >= 0 && !arm()) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~CancelOnSetTimer() override {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const override { return fd_; }
  bool consume() override {
    uint64_t expirations = 0;
    if (read(fd_, &expirations, sizeof expirations) >= 0 || errno != ECANCELED) return false;
    arm();
    return true;
  }

 private:
  bool arm() {
    itimerspec farFuture{};
    farFuture.it_value.tv_sec = std::numeric_limits<time_t>::max();
    return timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &farFuture, nullptr) == 0;
  }
  int fd_;
};

// Changes of the zone link in its folder: replaced (the usual way to switch zones),
// created, removed or written.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB;
// Changes of the zone file the link names: the zone database rewriting it.
constexpr uint32_t kFileEvents = IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr int kBurstMilliseconds = 100;

}  // namespace

std::unique_ptr<ClockChangeSource> systemClockChangeSource() { return std::make_unique<CancelOnSetTimer>(); }

struct ClockWatch::Impl {
  std::unique_ptr<ClockChangeSource> clock;
  std::string zoneFile;
  std::string zoneName;
  int inotify = -1;
  int folderWatch = -1;
  int fileWatch = -1;
  int wake = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};
  // Cleared by stop() so that reports already posted to the loop are dropped.
  std::shared_ptr<std::atomic<bool>> live;

  ~Impl() { stop(); }

  void stop() {
    if (live) live->store(false);
    if (thread.joinable()) {
      stopping = true;
      uint64_t one = 1;
      (void)!write(wake, &one, sizeof one);
      thread.join();
    }
    for (int* fd : {&inotify, &wake}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    folderWatch = fileWatch = -1;
    clock.reset();
  }

  bool watchZone() {
    size_t slash = zoneFile.rfind('/');
    std::string folder = slash == 0 ? "/" : zoneFile.substr(0, slash);
    zoneName = zoneFile.substr(slash + 1);
    inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify >= 0) folderWatch = inotify_add_watch(inotify, folder.c_str(), kFolderEvents);
    if (folderWatch < 0) {
      // A root without the folder (a development root) has no zone to change: a note.
      if (errno == ENOENT)
        logf("No time zone folder %s: only clock changes are watched.", folder.c_str());
      else
        logError("Cannot watch the time zone %s: %s", zoneFile.c_str(), strerror(errno));
      if (inotify >= 0) close(inotify);
      inotify = -1;
      return false;
    }
    watchZoneFile();
    return true;
  }

  // Follows the link to the file it names now; a missing file is watched by name only.
  void watchZoneFile() {
    if (fileWatch >= 0) inotify_rm_watch(inotify, fileWatch);
    fileWatch = inotify_add_watch(inotify, zoneFile.c_str(), kFileEvents);
  }

  // Reads every pending event; true when one concerns the zone.
  bool drainZoneEvents() {
    alignas(inotify_event) char buf[4096];
    bool zone = false;
    ssize_t n;
    while ((n = read(inotify, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->wd == folderWatch ? (e->len > 0 && zoneName == e->name) : e->wd == fileWatch) zone = true;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return zone;
  }

  void run(RunLoop* loop, const Handler& handler) {
    setCurrentThreadName("ClockWatch");
    while (!stopping) {
      pollfd fds[3] = {{wake, POLLIN, 0}, {clock ? clock->fd() : -1, POLLIN, 0}, {inotify, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) continue;
      bool clockSet = false;
      bool zoneChanged = false;
      // One change of the zone makes several events: take the burst, then report once.
      while (!stopping) {
        if (fds[1].revents & POLLIN) clockSet |= clock->consume();
        if (fds[2].revents & POLLIN) zoneChanged |= drainZoneEvents();
        if (poll(fds + 1, 2, kBurstMilliseconds) <= 0) break;
      }
      if (stopping) break;
      if (zoneChanged) watchZoneFile();
      if (clockSet) report(loop, handler, Change::Clock);
      if (zoneChanged) report(loop, handler, Change::TimeZone);
    }
  }

  void report(RunLoop* loop, const Handler& handler, Change change) {
    loop->post([live = live, handler, change] {
      if (live->load()) handler(change);
    });
  }
};

ClockWatch::ClockWatch() : impl_(std::make_unique<Impl>()) {}
ClockWatch::~ClockWatch() = default;

bool ClockWatch::start(RunLoop& loop, Handler handler, std::unique_ptr<ClockChangeSource> clock) {
  stop();
  Impl& d = *impl_;
  d.clock = clock ? std::move(clock) : systemClockChangeSource();
  if (d.clock->fd() < 0) {
    logError("Cannot watch for changes of the system clock.");
    d.clock.reset();
  }
  d.zoneFile = SystemPaths::get(SystemPath::TimeZoneFile);
  bool zone = d.watchZone();
  if (!d.clock && !zone) return false;
  d.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  d.stopping = false;
  d.live = std::make_shared<std::atomic<bool>>(true);
  d.thread = std::thread([&d, l = &loop, handler = std::move(handler)] { d.run(l, handler); });
  return true;
}

void ClockWatch::stop() { impl_->stop(); }

}  // namespace ha
