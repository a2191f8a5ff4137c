/*
 * Turns inotify readiness on the status file's folder into calls of changed_, through a Qt socket
 * notifier.
 */
#include "pane/ui/agent_status_watch.h"

#include <filesystem>

namespace ha {

AgentStatusWatch::AgentStatusWatch(const std::string& statusFilePath, std::function<void()> changed)
    : watch_(std::filesystem::path(statusFilePath).parent_path().string(),
             std::filesystem::path(statusFilePath).filename().string()),
      changed_(std::move(changed)) {
  watch_.arm();
  if (watch_.fd() < 0) return;  // no inotify: the window's tick alone
  // Declared after watch_ and so destroyed before it, the notifier never outlives the descriptor's
  // owner.
  notifier_ = std::make_unique<QSocketNotifier>(watch_.fd(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    if (watch_.consume()) changed_();
  });
}

// True only when a lost watch could be set again; a live one gives false.
bool AgentStatusWatch::rearm() { return !watch_.armed() && watch_.arm(); }

}  // namespace ha
