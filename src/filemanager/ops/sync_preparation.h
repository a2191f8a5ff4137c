#pragma once
// Getting a folder ready to be written into on the client's behalf, and putting it back.
//
// A preparation lifts what protects the folder and records what it changed:
//  - the BSD flags (all of them as root, else the user's low 16 bits), read and cleared on
//    the folder itself, never through a final link;
//  - for a folder the process may not write: the permission bits, raised by 0222 (else
//    022, else 02), and the ACL text the client set, removed. As root every existing
//    folder counts as writable, so root changes only flags. The text is all that is
//    lifted of an ACL: a POSIX ACL blocks neither root nor an owner whose mode was raised,
//    so it stays where it is and undoing can never lose it.
// The caller writes, then hands the record to restoreSyncPreparation. Copies, moves,
// renames and archives prepare their destination's folder this way (and lift the source's
// folder with elevateParentPermsToWritableAtNSPath); the client asks for the same steps
// with commands 1076 and 1078 and undoes them itself.
//
// No lock is taken: a caller that prepares one folder from two threads serialises itself.
#include <cstdint>
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// What a preparation changed; each part says "unchanged" in its own way.
struct SyncRestore {
  uint32_t flags = 0;                  // the flags cleared; 0: none
  int32_t permissions = -1;            // the former permission bits; -1: unchanged
  std::optional<std::string> aclText;  // the former ACL text; none: unchanged
  friend bool operator==(const SyncRestore&, const SyncRestore&) = default;
};

// Which protections a caller lets the preparation lift (the parts of the record it keeps).
struct SyncLifts {
  bool flags = true;
  bool permissions = true;
  bool acl = true;
};

struct SyncPreparation {
  bool ok = false;
  SyncRestore restore;
};
AuditArg auditResult(const SyncPreparation& p);

// prepareToSyncToNSPath:restoreBSDFlags:restorePerms:restoreACLs:createPath: (the client's
// form passes no ACL). Forgets the manager's pinned temporary files first. NO only for a
// path that names no item (it holds a NUL) while flags are lifted, or when `createPath` and
// the folder chain cannot be made (constructPath). What is reported is what was noted: the
// flags to clear are reported even when clearing them failed. Leaves constructPath's code
// when creating, else the code of the last step that failed (the look-up of a missing
// folder, a refused change), else 0.
Outcome<SyncPreparation> prepareToSyncToNSPath(VLFileManager& fm, macfs::Store& store, const std::string& folder,
                                               SyncLifts lifts, bool createPath);

// elevateParentPermsToWritableAtNSPath:parentPerms:parentACLs: lifts the permission bits
// (and, with `acl`, the ACL text) of the folder holding `item`, as a preparation does; its
// record never holds flags. NO, leaving the look-up's code, when that folder is not there;
// YES unchanged, leaving 0, when it is writable; otherwise YES, leaving the code of a
// change that failed or 0.
Outcome<SyncPreparation> elevateParentPermsToWritableAtNSPath(VLFileManager& fm, macfs::Store& store,
                                                              const std::string& item, bool acl);

// constructPath: whether `path` is a folder afterwards. Makes each missing folder of the
// chain, top down, with createDirectoryAtPath's defaults (0755, the session's default
// owner and group); nothing is made directly in the volumes root, and a final symbolic
// link is no folder. NO for an empty path. Leaves the code of a creation that failed,
// else 0 (also when the chain would start in the volumes root, at nothing, or below an
// item that is no folder).
Outcome<bool> constructPath(VLFileManager& fm, macfs::Store& store, const std::string& path);

// Undoes a preparation of `folder`: the permission bits and the ACL text when noted, then
// the noted flags set again on top of the folder's present ones (last, since an immutable
// folder takes no other change). Every part is tried; the result is whether all of them
// were put back. Leaves 0 (the answer tells).
Outcome<bool> restoreSyncPreparation(VLFileManager& fm, macfs::Store& store, const std::string& folder,
                                     const SyncRestore& restore);

}  // namespace ha::ops
