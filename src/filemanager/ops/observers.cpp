/*
 * Adds, reads, pauses, informs and removes a manager's file system observers, which callers name
 * by identifier or by path. The identifier calls look up or take one registry entry; the path
 * calls walk a snapshot of the registry and act on the entries that match. An observer is set up
 * and, given a path, started before it is filed, and the removals written out here stop it only
 * after taking it out. Refusals and misses show in the returned value alone.
 */
#include "filemanager/ops/observers.h"

#include <functional>

#include "filemanager/macfs/path_parts.h"
#include "filemanager/observers/file_system_observer.h"

namespace ha::ops {
namespace {

constexpr LastError kCleared = LastError::code(0);
constexpr uint32_t kRootedMatch = 0x80000000u;

using Observer = std::shared_ptr<VLFFileSystemObserver>;

// Null stands for a missing identifier as well as an unknown one, so callers test a single
// pointer. The shared pointer keeps the observer alive if another thread removes it meanwhile.
Observer find(VLFileManager& fm, const ObserverId& id) {
  return id ? fm.fileSystemObservers().find(*id) : nullptr;
}

// Calls `act` on every observer of exactly `path` or, when `rooted`, of `path` and beneath
// it, as the registry holds them on entry; YES when there was one. No path matches nothing.
bool forEachObserverAt(VLFileManager& fm, const ObserverPath& path, bool rooted,
                       const std::function<void(const Observer&)>& act) {
  if (!path) return false;
  bool any = false;
  for (const Observer& observer : fm.fileSystemObservers().snapshot()) {
    const std::string& p = observer->monitoredPath();
    if (rooted ? macfs::isAtOrBeneath(p, *path) : p == *path) {
      act(observer);
      // A match counts whatever `act` achieves: a paused observer that ignores inform still makes
      // the answer YES.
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
  auto& registry = fm.fileSystemObservers();
  // Spares building and starting an observer when the manager is already full. It does not enforce
  // the limit: two threads can both see 19 here, and putIfFewerThan below decides which one gets
  // the place.
  if (registry.size() >= kMaxObserversPerManager) return {{}, kCleared};
  // A missing path is stored as "". Such an observer is filed without being started, yet it has an
  // identifier and uses up one of the 20 places.
  auto observer = std::make_shared<VLFFileSystemObserver>(path.value_or(""), fm.fileSystemObserverPool());
  observer->setPostNotificationsOnChange(true);
  observer->setDeep(deep);
  // Started before it is filed, so that setting up a deep watch holds up no other call;
  // one that lost the last place to another thread meanwhile is stopped again.
  if (path && !path->empty()) observer->start();
  if (!registry.putIfFewerThan(observer, kMaxObserversPerManager)) {
    observer->stop();
    return {{}, kCleared};
  }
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
  auto observer = find(fm, id);
  return {{observer ? observer->changes() : 0}, kCleared};
}

Outcome<ObserverChanges> clearFileSystemObserverChanges(VLFileManager& fm, macfs::Store&, const ObserverId& id) {
  auto observer = find(fm, id);
  // Testing and then clearing in two calls could lose a flag raised between them, hence the single
  // takeChanges().
  return {{observer ? observer->takeChanges() : 0}, kCleared};
}

Outcome<bool> removeFileSystemObserver(VLFileManager& fm, macfs::Store&, const ObserverId& id) {
  // Taking removes and returns the entry together, so of two overlapping removals one stops the
  // observer and the other answers NO.
  auto observer = id ? fm.fileSystemObservers().take(*id) : nullptr;
  if (!observer) return {false, kCleared};
  observer->stop();
  return {true, kCleared};
}

Outcome<bool> removeAllFileSystemObservers(VLFileManager& fm, macfs::Store&) {
  return {fm.removeAllFileSystemObservers(), kCleared};
}

Outcome<bool> removeFileSystemObserverRootedByPath(VLFileManager& fm, macfs::Store&, const ObserverPath& path) {
  if (!path) return {false, kCleared};
  auto& registry = fm.fileSystemObservers();
  bool any = false;
  // forEachObserverAt would answer YES for a mere match; here an observer counts only when this
  // call took it.
  for (const Observer& observer : registry.snapshot()) {
    if (!macfs::isAtOrBeneath(observer->monitoredPath(), *path)) continue;
    // Another thread may have removed it since the snapshot; only the one that takes it stops it.
    if (auto taken = registry.take(observer->identifier())) {
      taken->stop();
      any = true;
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
  // The top bit picks the kind of match and must not reach the observers as a change: 0x80000005
  // passes on flags 5 with a rooted match, 0x00000005 the same flags with an exact one.
  const uint32_t flags = changes & ~kRootedMatch;
  return {forEachObserverAt(fm, path, changes & kRootedMatch, [&](const Observer& o) { o->forceChanges(flags); }),
          kCleared};
}

}  // namespace ha::ops
