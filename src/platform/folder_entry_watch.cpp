/*
 * Turns inotify events on a folder into a yes or no about one name in it: arm() sets the watch,
 * consume() drains the events, and watch_, -1 while disarmed, links the two.
 */
#include "platform/folder_entry_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace ha {

namespace {

constexpr uint32_t kWatchedEntryEvents = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM;
constexpr uint32_t kWatchedFolderEvents = IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

FolderEntryWatch::FolderEntryWatch(std::string folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

bool FolderEntryWatch::arm() {
  if (watch_ >= 0) return true;
  if (!fd_) return false;
  watch_ = inotify_add_watch(fd_.get(), folder_.c_str(), kWatchedEntryEvents | kWatchedFolderEvents | IN_ONLYDIR);
  return watch_ >= 0;
}

bool FolderEntryWatch::consume() {
  bool concerned = false;
  alignas(inotify_event) char buffer[8192];
  ssize_t n;
  while (fd_ && (n = read(fd_.get(), buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // len counts the name with its padding, so this lands on the next event.
      at += ssize_t(sizeof(inotify_event) + event->len);
      if (event->wd != watch_) continue;  // a watch removed earlier
      if (event->mask & (kWatchedFolderEvents | IN_IGNORED)) {
        // A moved folder keeps its watch under the new path, so it is removed here; the IN_IGNORED
        // that follows no longer matches watch_.
        if (!(event->mask & IN_IGNORED)) inotify_rm_watch(fd_.get(), watch_);
        watch_ = -1;
        concerned = true;
      } else if (event->len > 0 && name_ == event->name) {
        concerned = true;
      }
    }
  }
  return concerned;
}

}  // namespace ha
