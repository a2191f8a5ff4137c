#include "filemanager/ops/collected_creation.h"

#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/collected_info.h"
#include "filemanager/ops/creation_by_reference.h"
#include "filemanager/ops/file_io.h"
#include "filemanager/ops/references.h"

namespace ha::ops {
namespace {

template <class Create>
Outcome<CollectedCreation> byReference(VLFileManager& fm, macfs::Store& store, Create create, const HFSUniStr255& name,
                                       const macfs::ItemRef& parent, const FSCatalogInfo* record, uint32_t bitmap,
                                       uint32_t auxData) {
  auto made = create(fm, store, name, parent, record, bitmap);
  CollectedCreation out{made.value.code, std::nullopt};
  if (out.code == 0 && made.value.ref) {
    if (auto path = createNSPathFromFSRef(fm, store, *made.value.ref).value)
      out.info = collectFileInfoAtPath(fm, store, *path, auxData, nullptr).value;
  }
  return {std::move(out), LastError::code(out.code)};
}

template <class Create>
Outcome<CollectedCreation> atPath(VLFileManager& fm, macfs::Store& store, Create create, const std::string& name,
                                  const std::string& folder, const FSCatalogInfo* record, uint32_t bitmap,
                                  uint32_t auxData) {
  CollectedCreation out{create(fm, store, name, folder, record, bitmap).value, std::nullopt};
  if (out.code == 0) {
    auto collected = collectFileInfoAtPath(fm, store, macfs::joinPath(folder, name), auxData, nullptr);
    out.info = std::move(collected.value);
    if (!out.info) out.code = int16_t(VLFileManager::coerceToCarbonErrorCode(collected.leaves.value()));
  }
  return {std::move(out), LastError::code(out.code)};
}

}  // namespace

AuditArg auditResult(const CollectedCreation& c) { return AuditArg::plain(std::to_string(c.code)); }

Outcome<CollectedCreation> createFileNamedInFolderCollecting(VLFileManager& fm, macfs::Store& store,
                                                             const HFSUniStr255& name, const macfs::ItemRef& parent,
                                                             const FSCatalogInfo* record, uint32_t bitmap,
                                                             uint32_t auxData) {
  return byReference(fm, store, createFileNamedInFolder, name, parent, record, bitmap, auxData);
}

Outcome<CollectedCreation> createFolderNamedInFolderCollecting(VLFileManager& fm, macfs::Store& store,
                                                               const HFSUniStr255& name, const macfs::ItemRef& parent,
                                                               const FSCatalogInfo* record, uint32_t bitmap,
                                                               uint32_t auxData) {
  return byReference(fm, store, createFolderNamedInFolder, name, parent, record, bitmap, auxData);
}

Outcome<CollectedCreation> createFileNamedInFolderAtPathCollecting(VLFileManager& fm, macfs::Store& store,
                                                                   const std::string& name, const std::string& folder,
                                                                   const FSCatalogInfo* record, uint32_t bitmap,
                                                                   uint32_t auxData) {
  return atPath(fm, store, createOrEmptyFileNamedInFolderAtPath, name, folder, record, bitmap, auxData);
}

Outcome<CollectedCreation> createFolderNamedInFolderAtPathCollecting(VLFileManager& fm, macfs::Store& store,
                                                                     const std::string& name,
                                                                     const std::string& folder,
                                                                     const FSCatalogInfo* record, uint32_t bitmap,
                                                                     uint32_t auxData) {
  return atPath(fm, store, createFolderNamedInFolderAtPath, name, folder, record, bitmap, auxData);
}

}  // namespace ha::ops
