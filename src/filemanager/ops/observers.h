#pragma once
// The manager's change observers (filemanager/observers/): at most 20 per manager, each
// named by its identifier, polled in the manager's pool. Every operation clears the last
// error and sets none. They act on observers outside the registry's lock: an operation sees
// the observers filed when it looks them up, as if it ran before any call that overlaps it.
//
// Paths are compared as text, whole components for the rooted forms: "/Volumes/A" roots
// "/Volumes/A" and "/Volumes/A/x", never "/Volumes/AB".
#include <cstdint>
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

using ObserverPath = std::optional<std::string>;
using ObserverId = std::optional<std::string>;

inline constexpr size_t kMaxObserversPerManager = 20;

struct ObserverChanges {
  uint32_t flags = 0;
};
AuditArg auditResult(const ObserverChanges& c);
// The identifier of an added observer; none when none was added.
struct NewObserver {
  std::optional<std::string> identifier;
};
AuditArg auditResult(const NewObserver& o);

// addFileSystemObserverForPath:deep: the new observer's identifier, or none when the
// manager already has 20. The observer announces its changes and is started; one whose path
// cannot be watched still gets its identifier and never reports a change.
Outcome<NewObserver> addFileSystemObserverForPathDeep(VLFileManager& fm, macfs::Store& store, const ObserverPath& path,
                                                      bool deep);
// addFileSystemObserverForPath: and addDeepFileSystemObserverForPath:.
Outcome<NewObserver> addFileSystemObserverForPath(VLFileManager& fm, macfs::Store& store, const ObserverPath& path);
Outcome<NewObserver> addDeepFileSystemObserverForPath(VLFileManager& fm, macfs::Store& store, const ObserverPath& path);
// The observer's flags; 0 for an identifier that names none.
Outcome<ObserverChanges> testFileSystemObserverChanges(VLFileManager& fm, macfs::Store& store, const ObserverId& id);
// The flags as they were, cleared in the same step; 0 for an identifier that names none.
Outcome<ObserverChanges> clearFileSystemObserverChanges(VLFileManager& fm, macfs::Store& store, const ObserverId& id);
// Stops and forgets the observer; YES when there was one.
Outcome<bool> removeFileSystemObserver(VLFileManager& fm, macfs::Store& store, const ObserverId& id);
Outcome<bool> removeAllFileSystemObservers(VLFileManager& fm, macfs::Store& store);
// Removes every observer of the path or beneath it (called before its volume is unmounted);
// YES when one was removed. No path removes nothing.
Outcome<bool> removeFileSystemObserverRootedByPath(VLFileManager& fm, macfs::Store& store, const ObserverPath& path);
// Pause and resume the observers of exactly this path; a paused observer reads nothing and
// ignores inform, and what happened meanwhile is read when it resumes.
Outcome<bool> pauseFileSystemObserverForPath(VLFileManager& fm, macfs::Store& store, const ObserverPath& path);
Outcome<bool> resumeFileSystemObserverForPath(VLFileManager& fm, macfs::Store& store, const ObserverPath& path);
// Adds the low 31 bits of `changes` to the observers of exactly this path or, with bit 31
// set, of this path and beneath it.
Outcome<bool> informFileSystemObserverForPath(VLFileManager& fm, macfs::Store& store, const ObserverPath& path,
                                              uint32_t changes);

}  // namespace ha::ops
