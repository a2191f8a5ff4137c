#include "filemanager/ops/paths.h"

namespace ha::ops {

AuditArg auditResult(const ItemExistence& e) { return AuditArg::plain(e.exists ? "YES" : "NO"); }

Outcome<ItemExistence> fileExistsAtPath(VLFileManager&, macfs::Store& store, const std::string& path) {
  auto status = store.itemStatus(path);
  if (!status) status = store.itemStatus(path);  // a look-up may fail while the item is being replaced
  if (!status) return {{}, LastError::code(status.error())};
  return {{true, status->kind == macfs::ItemKind::Directory, status->kind == macfs::ItemKind::SymbolicLink},
          LastError::code(0)};
}

}  // namespace ha::ops
