#include "filemanager/ops/creation_by_reference.h"

#include <optional>
#include <string>

#include "base/errors.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/catalog_write.h"

namespace ha::ops {
namespace {

constexpr uint32_t kCreationBitsWithoutAttrMod = 0x1F63;
constexpr uint32_t kFileCreationMode = 0644;
constexpr uint32_t kFolderCreationMode = 0755;

struct ItemToMake {
  bool folder;
  std::string path;    // the new item's
  std::string parent;  // the folder's, for the audit lines
  std::string name;
};

// One creation as the platform's catalog call makes it: the item exclusively, then the
// record. `undone` says that the item was made and removed again because the record could
// not be written; only then may the caller try again.
struct CreationAttempt {
  int16_t code = 0;
  bool undone = false;
};
CreationAttempt makeItemOnce(macfs::Store& store, const ItemToMake& m, const FSCatalogInfo* record, uint32_t bitmap) {
  if (m.folder) {
    if (auto made = store.createDirectory(m.path, kFolderCreationMode); !made) return {classicCode(made.error())};
  } else if (auto made = store.createFileAtPath(m.path, kFileCreationMode, false); !made) {
    return {classicCode(made.error())};
  }
  if (!record) return {};
  const int16_t code = setCatalogInfoOfPath(store, m.path, bitmap, *record);
  if (code == 0) return {};
  (void)store.removeItem(m.path);  // best effort: the failed write is the answer
  return {code, true};
}

void auditCreation(VLFileManager& fm, const std::string& line) { fm.auditEntry(line); }

void auditCreateCall(VLFileManager& fm, const ItemToMake& m, const char* which, int16_t code) {
  if (m.folder)
    auditCreation(fm, std::string(which) + " FSCreateDirectoryUnicode call returned: " + std::to_string(code));
}

// After a parameter error: the item bare, then as much of the record as the volume takes.
int16_t makeBareThenApplyRecord(VLFileManager& fm, macfs::Store& store, const ItemToMake& m,
                                const FSCatalogInfo* record, uint32_t bitmap) {
  auditCreation(fm,
                m.folder ? "paramErr handler" : "Parameter error on create... deleting existing file and trying again");
  const CreationAttempt bare = makeItemOnce(store, m, nullptr, 0);
  auditCreateCall(fm, m, "Third", bare.code);
  if (bare.code != 0 || !record) return bare.code;
  auto ref = store.referenceForPath(m.path);
  if (!ref) return 0;  // made; what it cannot be reached by again is not this call's to fix
  if (m.folder) {
    auditCreation(fm, "Applying attributes to folder...");
    // A folder is made whatever of the record the volume refuses: it keeps what it took.
    (void)setCatalog(fm, store, *record, bitmap & kCreationSettableBits, *ref);
    return 0;
  }
  auditCreation(fm, "Applying attributes to created file...");
  if (setCatalog(fm, store, *record, bitmap & kCreationSettableBits, *ref).value != 0) {
    auditCreation(fm, "Failed! Trying ONLY permission flags...");
    const bool applied = setCatalog(fm, store, *record, kFSCatInfoPermissions, *ref).value == 0;
    auditCreation(fm, applied ? "Success! Hoping for the best..." : "Failed! Ignoring error, hoping for the best...");
  }
  return 0;
}

Outcome<ReferenceResult> createNamedInFolder(VLFileManager& fm, macfs::Store& store, bool folder,
                                             const HFSUniStr255& name, const macfs::ItemRef& parent,
                                             const FSCatalogInfo* record, uint32_t bitmap) {
  auto failed = [](int code) { return Outcome<ReferenceResult>{{int16_t(code), {}}, LastError::code(code)}; };
  if (parent.isNull()) return failed(kParamErr);
  auto parentPath = store.pathForReference(parent);
  if (!parentPath) return failed(parentPath.error());
  auto leaf = posixNameOf(name);
  if (!leaf || !macfs::isSingleName(*leaf)) return failed(kParamErr);
  const ItemToMake m{folder, macfs::joinPath(*parentPath, *leaf), *parentPath, *leaf};

  CreationAttempt attempt = makeItemOnce(store, m, record, bitmap & kCreationSettableBits);
  auditCreateCall(fm, m, "First", attempt.code);
  // Linux holds no settable change date: the record is written again without it.
  if (attempt.undone && (bitmap & kFSCatInfoAttrMod)) {
    auditCreation(fm, folder ? "Attempting workaround for NTFS-3G bug: " + m.name + " in " + m.parent
                             : "I/O error on create... deleting existing file and trying again");
    attempt = makeItemOnce(store, m, record, bitmap & kCreationBitsWithoutAttrMod);
    auditCreateCall(fm, m, "Second", attempt.code);
  }
  int16_t code = attempt.code;
  if (attempt.undone && code == kParamErr) code = makeBareThenApplyRecord(fm, store, m, record, bitmap);
  if (code != 0) return failed(code);
  auto ref = store.referenceForPath(m.path);
  if (!ref) return failed(ref.error());
  return {{0, *ref}, LastError::code(0)};
}

}  // namespace

Outcome<ReferenceResult> createFileNamedInFolder(VLFileManager& fm, macfs::Store& store, const HFSUniStr255& name,
                                                 const macfs::ItemRef& parent, const FSCatalogInfo* record,
                                                 uint32_t bitmap) {
  return createNamedInFolder(fm, store, false, name, parent, record, bitmap);
}

Outcome<ReferenceResult> createFolderNamedInFolder(VLFileManager& fm, macfs::Store& store, const HFSUniStr255& name,
                                                   const macfs::ItemRef& parent, const FSCatalogInfo* record,
                                                   uint32_t bitmap) {
  return createNamedInFolder(fm, store, true, name, parent, record, bitmap);
}

}  // namespace ha::ops
