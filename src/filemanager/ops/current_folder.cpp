/*
 * Reads and changes the process's working folder through the store, and turns each store result
 * into a value plus the code it leaves; the file manager argument goes unused.
 */
#include "filemanager/ops/current_folder.h"

namespace ha::ops {

AuditArg auditResult(const FolderPath& f) { return f.path ? AuditArg::text(*f.path) : AuditArg::plain("nil"); }

Outcome<FolderPath> currentDirectoryPath(VLFileManager&, macfs::Store& store) {
  auto folder = store.currentFolder();
  if (!folder) return {{}, LastError::code(folder.error())};
  return {{*folder}, LastError::code(0)};
}

Outcome<bool> changeCurrentDirectoryPath(VLFileManager&, macfs::Store& store, const std::string& path) {
  auto changed = store.changeCurrentFolder(path);
  return {changed.ok(), LastError::code(changed.error())};
}

}  // namespace ha::ops
