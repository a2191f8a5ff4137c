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

// The creation, then the collection of the new item's path by `collect` (the client's
// dictionary or this process's record) into `Made`.
template <class Made, class Create, class Collect>
Outcome<Made> atPath(VLFileManager& fm, macfs::Store& store, Create create, Collect collect, const std::string& name,
                     const std::string& folder, const FSCatalogInfo* record, uint32_t bitmap, uint32_t auxData) {
  int16_t code = create(fm, store, name, folder, record, bitmap).value;
  if (code != 0) return {Made{code, std::nullopt}, LastError::code(code)};
  auto collected = collect(fm, store, macfs::joinPath(folder, name), auxData);
  if (!collected.value) code = int16_t(VLFileManager::coerceToCarbonErrorCode(collected.leaves.value()));
  return {Made{code, std::move(collected.value)}, LastError::code(code)};
}

auto clientDictionary = [](VLFileManager& fm, macfs::Store& store, const std::string& path, uint32_t auxData) {
  return collectFileInfoAtPath(fm, store, path, auxData, nullptr);
};
auto itemRecord = [](VLFileManager& fm, macfs::Store& store, const std::string& path, uint32_t auxData) {
  return collectItemAtPath(fm, store, path, auxData);
};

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
  return atPath<CollectedCreation>(fm, store, createOrEmptyFileNamedInFolderAtPath, clientDictionary, name, folder,
                                   record, bitmap, auxData);
}

Outcome<CollectedCreation> createFolderNamedInFolderAtPathCollecting(VLFileManager& fm, macfs::Store& store,
                                                                     const std::string& name,
                                                                     const std::string& folder,
                                                                     const FSCatalogInfo* record, uint32_t bitmap,
                                                                     uint32_t auxData) {
  return atPath<CollectedCreation>(fm, store, createFolderNamedInFolderAtPath, clientDictionary, name, folder, record,
                                   bitmap, auxData);
}

}  // namespace ha::ops
