/*
 * Answers Inhibit calls on a bus and lets a test see from its own thread who asked and who has let
 * go. The constructor connects and starts a thread that pumps the bus; the handler runs on that
 * thread, appends to inhibits_ and signals changed_. One mutex guards the records, the refusals
 * and the stop flag, while the bus is left to the serving thread until that is joined.
 */
#include "support/fake_logind.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace ha::test {

struct FakeLogindVtable {
  static int inhibit(sd_bus_message* m, void* self, sd_bus_error* error) {
    return FakeLogind::onInhibit(m, self, error);
  }
};

namespace {
const sd_bus_vtable kLogin[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", FakeLogindVtable::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};
}  // namespace

FakeLogind::FakeLogind(const std::string& busAddress) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return;
  sd_bus_set_address(bus, busAddress.c_str());
  sd_bus_set_bus_client(bus, 1);
  // The object is added before the name is requested, so a caller that sees the name also finds
  // the method. bus_ is set only once all three steps succeed, which is what ok() reports.
  if (sd_bus_start(bus) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", kLogin,
                               this) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
    sd_bus_flush_close_unref(bus);
    return;
  }
  bus_ = bus;
  serving_ = std::thread([this] {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
      // A positive result means something was handled and more may be queued, so waiting comes
      // only when idle. The 50,000 µs limit lets stop_ be noticed within about 50 ms.
      if (sd_bus_process(bus_, nullptr) > 0) continue;
      sd_bus_wait(bus_, 50'000);
    }
  });
}

FakeLogind::~FakeLogind() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  if (serving_.joinable()) serving_.join();
  if (bus_) sd_bus_flush_close_unref(bus_);
  for (const Inhibit& i : inhibits_)
    if (i.readEnd >= 0) close(i.readEnd);
}

int FakeLogind::onInhibit(void* message, void* self, void* error) {
  auto* m = static_cast<sd_bus_message*>(message);
  auto* fake = static_cast<FakeLogind*>(self);
  const char *what, *who, *why, *mode;
  if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
  Inhibit record{what, who, why, mode};
  std::lock_guard lock(fake->mutex_);
  // Matches the whole string: refusing "sleep" does not refuse "sleep:idle".
  const bool refused = std::count(fake->refused_.begin(), fake->refused_.end(), record.what) > 0;
  int r;
  if (refused) {
    r = sd_bus_error_set(static_cast<sd_bus_error*>(error), "org.freedesktop.DBus.Error.AccessDenied", "no");
  } else {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -errno;
    r = sd_bus_reply_method_return(m, "h", p[1]);  // the bus duplicates it
    // Our copy of the write end must go, or the pipe would never hang up when the holder closes
    // its own.
    close(p[1]);
    record.readEnd = p[0];
  }
  fake->inhibits_.push_back(std::move(record));
  fake->changed_.notify_all();
  return r;
}

void FakeLogind::refuse(const std::string& what) {
  std::lock_guard lock(mutex_);
  refused_.push_back(what);
}

std::vector<FakeLogind::Inhibit> FakeLogind::inhibits() {
  std::lock_guard lock(mutex_);
  return inhibits_;
}

bool FakeLogind::released(size_t i, int waitMs) {
  int fd;
  {
    std::lock_guard lock(mutex_);
    if (i >= inhibits_.size() || inhibits_[i].readEnd < 0) return false;
    fd = inhibits_[i].readEnd;
  }
  // Polls outside the lock so that a long wait does not stall the handler.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, waitMs) == 1 && (p.revents & POLLHUP);
}

bool FakeLogind::waitForInhibits(size_t n, double seconds) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return inhibits_.size() >= n; });
}

}  // namespace ha::test
