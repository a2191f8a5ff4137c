/*
 * Keeps one process-wide registry of listeners and calls them on the main run loop for each posted
 * change. Posting only checks that someone is registered; the queued task reads the registry
 * itself, so the listeners called are those registered when it runs.
 */
#include "filemanager/observers/observer_notifications.h"

#include <map>
#include <mutex>

#include "platform/run_loop.h"

namespace ha {
namespace {

struct Listeners {
  std::mutex mutex;
  std::map<uint64_t, std::shared_ptr<const ObserverChangeListener>> byId;
  uint64_t lastId = 0;
};
Listeners& listeners() {
  static auto* l = new Listeners;  // posts may still run after main returns
  return *l;
}

}  // namespace

uint64_t addObserverChangeListener(ObserverChangeListener listener) {
  auto& l = listeners();
  std::lock_guard lock(l.mutex);
  l.byId[++l.lastId] = std::make_shared<const ObserverChangeListener>(std::move(listener));
  return l.lastId;
}

void removeObserverChangeListener(uint64_t id) {
  auto& l = listeners();
  std::lock_guard lock(l.mutex);
  l.byId.erase(id);
}

void postObserverChange(const std::shared_ptr<VLFFileSystemObserver>& observer) {
  {
    auto& l = listeners();
    std::lock_guard lock(l.mutex);
    if (l.byId.empty()) return;
  }
  RunLoop::main().post([observer] {
    std::map<uint64_t, std::shared_ptr<const ObserverChangeListener>> now;
    {
      auto& l = listeners();
      std::lock_guard lock(l.mutex);
      // Copied so that the calls run unlocked: a listener may add or remove listeners without
      // deadlocking on the mutex.
      now = l.byId;
    }
    for (const auto& [id, listener] : now) (*listener)(observer);
  });
}

}  // namespace ha
