#include "filemanager/ops/observers.h"

#include <functional>
#include <mutex>

#include "filemanager/macfs/path_parts.h"
#include "filemanager/observers/file_system_observer.h"

namespace ha::ops {
namespace {

constexpr LastError kCleared = LastError::code(0);
constexpr uint32_t kRootedMatch = 0x80000000u;

using Observer = std::shared_ptr<VLFFileSystemObserver>;

std::shared_ptr<VLFFileSystemObserver> find(VLFileManager& fm, const ObserverId& id) {
  if (!id) return nullptr;
  auto& table = fm.fileSystemObservers();
  auto it = table.find(*id);
  return it == table.end() ? nullptr : it->second;
}

// Under the manager's observer monitor, calls `act` on every observer of exactly `path` or,
// when `rooted`, of `path` and beneath it; YES when there was one. No path matches nothing.
bool forEachObserverAt(VLFileManager& fm, const ObserverPath& path, bool rooted,
                       const std::function<void(const Observer&)>& act) {
  std::lock_guard lock(fm.fileSystemObserversMonitor());
  if (!path) return false;
  bool any = false;
  for (const auto& [id, observer] : fm.fileSystemObservers()) {
    if (!observer) continue;
    const std::string& p = observer->monitoredPath();
    if (rooted ? macfs::isAtOrBeneath(p, *path) : p == *path) {
      act(observer);
      any = true;
    }
  }
  return any;
}

}  // namespace

AuditArg auditResult(const ObserverChanges& c) { return AuditArg::plain(std::to_string(c.flags)); }
AuditArg auditResult(const NewObserver& o) {
  return o.identifier ? AuditArg::text(*o.identifier) : AuditArg::plain("(null)");
}

Outcome<NewObserver> addFileSystemObserverForPathDeep(VLFileManager& fm, macfs::Store&, const ObserverPath& path,
                                                      bool deep) {
  std::lock_guard lock(fm.fileSystemObserversMonitor());
  auto& table = fm.fileSystemObservers();
  if (table.size() >= kMaxObserversPerManager) return {{}, kCleared};
  auto observer = std::make_shared<VLFFileSystemObserver>(path.value_or(""), fm.fileSystemObserverPool());
  observer->setPostNotificationsOnChange(true);
  observer->setDeep(deep);
  if (path && !path->empty()) observer->start();
  table[observer->identifier()] = observer;
  return {{observer->identifier()}, kCleared};
}

Outcome<NewObserver> addFileSystemObserverForPath(VLFileManager& fm, macfs::Store& store, const ObserverPath& path) {
  return addFileSystemObserverForPathDeep(fm, store, path, false);
}

Outcome<NewObserver> addDeepFileSystemObserverForPath(VLFileManager& fm, macfs::Store& store,
                                                     const ObserverPath& path) {
  return addFileSystemObserverForPathDeep(fm, store, path, true);
}

Outcome<ObserverChanges> testFileSystemObserverChanges(VLFileManager& fm, macfs::Store&, const ObserverId& id) {
  std::lock_guard lock(fm.fileSystemObserversMonitor());
  auto observer = find(fm, id);
  return {{observer ? observer->changes() : 0}, kCleared};
}

Outcome<ObserverChanges> clearFileSystemObserverChanges(VLFileManager& fm, macfs::Store&, const ObserverId& id) {
  std::lock_guard lock(fm.fileSystemObserversMonitor());
  auto observer = find(fm, id);
  return {{observer ? observer->takeChanges() : 0}, kCleared};
}

Outcome<bool> removeFileSystemObserver(VLFileManager& fm, macfs::Store&, const ObserverId& id) {
  std::lock_guard lock(fm.fileSystemObserversMonitor());
  auto observer = find(fm, id);
  if (!observer) return {false, kCleared};
  observer->stop();
  fm.fileSystemObservers().erase(*id);
  return {true, kCleared};
}

Outcome<bool> removeAllFileSystemObservers(VLFileManager& fm, macfs::Store&) {
  std::lock_guard lock(fm.fileSystemObserversMonitor());
  const bool any = !fm.fileSystemObservers().empty();
  fm.removeAllFileSystemObservers();
  return {any, kCleared};
}

Outcome<bool> removeFileSystemObserverRootedByPath(VLFileManager& fm, macfs::Store&, const ObserverPath& path) {
  std::lock_guard lock(fm.fileSystemObserversMonitor());
  if (!path) return {false, kCleared};
  auto& table = fm.fileSystemObservers();
  bool any = false;
  for (auto it = table.begin(); it != table.end();) {
    if (it->second && macfs::isAtOrBeneath(it->second->monitoredPath(), *path)) {
      it->second->stop();
      it = table.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return {any, kCleared};
}

Outcome<bool> pauseFileSystemObserverForPath(VLFileManager& fm, macfs::Store&, const ObserverPath& path) {
  return {forEachObserverAt(fm, path, false, [](const Observer& o) { o->pause(); }), kCleared};
}

Outcome<bool> resumeFileSystemObserverForPath(VLFileManager& fm, macfs::Store&, const ObserverPath& path) {
  return {forEachObserverAt(fm, path, false, [](const Observer& o) { o->resume(); }), kCleared};
}

Outcome<bool> informFileSystemObserverForPath(VLFileManager& fm, macfs::Store&, const ObserverPath& path,
                                              uint32_t changes) {
  const uint32_t flags = changes & ~kRootedMatch;
  return {forEachObserverAt(fm, path, changes & kRootedMatch, [&](const Observer& o) { o->forceChanges(flags); }),
          kCleared};
}

}  // namespace ha::ops
