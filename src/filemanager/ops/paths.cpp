/*
 * Answers yes-or-no questions about one path, with the error code left beside the answer.
 * Existence comes from looking up the item, while the four access questions share one helper that
 * treats root apart from other users.
 */
#include "filemanager/ops/paths.h"

namespace ha::ops {

AuditArg auditResult(const ItemExistence& e) { return AuditArg::plain(e.exists ? "YES" : "NO"); }

Outcome<ItemExistence> fileExistsAtPath(VLFileManager&, macfs::Store& store, const std::string& path) {
  auto status = store.itemStatus(path);
  if (!status) status = store.itemStatus(path);  // a look-up may fail while the item is being replaced
  if (!status) return {{}, LastError::code(status.error())};
  // Both kinds stay false for an item that is neither a folder nor a link, such as a plain file.
  return {{true, status->kind == macfs::ItemKind::Directory, status->kind == macfs::ItemKind::SymbolicLink},
          LastError::code(0)};
}

namespace {

// Root never reaches the store's access check: deletion is granted at once and the other tests
// become a look-up.
Outcome<bool> accessTest(macfs::Store& store, const std::string& path, macfs::AccessTest test) {
  if (store.runsAsRoot()) {
    if (test == macfs::AccessTest::Delete) return {true, LastError::code(0)};
    auto status = store.itemStatus(path);
    // The error is read on success too, where it has to be 0 for a YES to leave 0.
    return {status.ok(), LastError::code(status.error())};
  }
  auto allowed = store.checkAccess(path, test);
  return {allowed.ok(), LastError::code(allowed.error())};
}

}  // namespace

Outcome<bool> isReadableFileAtPath(VLFileManager&, macfs::Store& store, const std::string& path) {
  return accessTest(store, path, macfs::AccessTest::Read);
}
Outcome<bool> isWritableFileAtPath(VLFileManager&, macfs::Store& store, const std::string& path) {
  return accessTest(store, path, macfs::AccessTest::Write);
}
Outcome<bool> isExecutableFileAtPath(VLFileManager&, macfs::Store& store, const std::string& path) {
  return accessTest(store, path, macfs::AccessTest::Execute);
}
Outcome<bool> isDeletableFileAtPath(VLFileManager&, macfs::Store& store, const std::string& path) {
  return accessTest(store, path, macfs::AccessTest::Delete);
}

}  // namespace ha::ops
