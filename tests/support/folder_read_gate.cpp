/*
 * Holds one process at a folder by delaying the kernel's permission answers. A reader thread takes
 * events from fanotify and either allows them at once or parks their descriptors in waiting_,
 * which open() later answers. The mutex covers closed_ and waiting_ together, so no event can be
 * parked between the gate opening and its list being emptied.
 */
#include "support/folder_read_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace ha::test {

FolderReadGate::FolderReadGate(const std::string& folder, pid_t held) : held_(held) {
  // Permission events need a group of at least the content class; the plain notification class
  // refuses them.
  fanotify_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (fanotify_ < 0 || wake_ < 0) return;
  // On a folder the read permission event comes with each getdents(); FAN_ONDIR asks for the
  // folder's own events rather than its files'.
  if (::fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_ONDIR, AT_FDCWD,
                      folder.c_str()) != 0)
    return;
  ready_ = true;
  reader_ = std::thread([this] { run(); });
}

FolderReadGate::~FolderReadGate() {
  // Answers the parked events first, then wakes and joins the reader, because run() uses both
  // descriptors until it returns.
  open();
  if (reader_.joinable()) {
    const uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    reader_.join();
  }
  // Closing the group answers any event still queued with "allow".
  if (fanotify_ >= 0) ::close(fanotify_);
  if (wake_ >= 0) ::close(wake_);
}

void FolderReadGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void FolderReadGate::open() {
  std::lock_guard lock(mutex_);
  closed_ = false;
  for (int fd : waiting_) answer(fd);
  waiting_.clear();
}

bool FolderReadGate::waitUntilHolding(double seconds) {
  std::unique_lock lock(mutex_);
  return holding_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !waiting_.empty(); });
}

// The process that caused the event stays blocked until this response is written. The event's
// descriptor is ours and is closed here.
void FolderReadGate::answer(int eventFd) {
  const fanotify_response response{eventFd, FAN_ALLOW};
  (void)::write(fanotify_, &response, sizeof response);
  ::close(eventFd);
}

void FolderReadGate::run() {
  alignas(fanotify_event_metadata) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fanotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const ssize_t length = ::read(fanotify_, buffer, sizeof buffer);
    if (length <= 0) continue;
    auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
    std::lock_guard lock(mutex_);
    for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->fd < 0) continue;  // the queue overflowed: nothing to answer
      // The event's pid names the whole process, since thread ids were not requested, so any
      // thread of held_ matches.
      if (closed_ && event->pid == held_) {
        waiting_.push_back(event->fd);
      } else {
        answer(event->fd);
      }
    }
    if (!waiting_.empty()) holding_.notify_all();
  }
}

}  // namespace ha::test
