/*
 * Makes a file or folder and gathers the new item's information in the same call, by way of two
 * templates. One starts from a parent reference, turns the new item's reference into a path and
 * treats the information as an extra; the other joins folder and name, and lets a failed
 * collection become the result. The public creation functions pick a template and hand it the
 * creation to run. The folder form at a path brings its own creation, which works in a folder held
 * beforehand, so holdFolderForCreation has to be called first.
 */
#include "filemanager/ops/collected_creation.h"

#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/catalog_write.h"
#include "filemanager/ops/coded_outcome.h"
#include "filemanager/ops/collected_info.h"
#include "filemanager/ops/creation_by_reference.h"
#include "filemanager/ops/file_io.h"
#include "filemanager/ops/references.h"

namespace ha::ops {
namespace {

// As createFolderNamedInFolderAtPath makes a folder.
constexpr uint32_t kNewFolderMode = 0755;

template <class Create>
Outcome<CollectedCreation> byReference(VLFileManager& fm, macfs::Store& store, Create create, const HFSUniStr255& name,
                                       const macfs::ItemRef& parent, const FSCatalogInfo* record, uint32_t bitmap,
                                       uint32_t auxData) {
  auto made = create(fm, store, name, parent, record, bitmap);
  CollectedCreation out{made.value.code, std::nullopt};
  // The reference is optional, so it is tested along with the code before it is dereferenced.
  if (out.code == 0 && made.value.ref) {
    if (auto path = createNSPathFromFSRef(fm, store, *made.value.ref).value)
      out.info = collectFileInfoAtPath(fm, store, *path, auxData, nullptr).value;
  }
  // The failures of the path look-up and of the collection are dropped here: a caller sees them
  // only as missing information beside a code of 0.
  return {std::move(out), LastError::code(out.code)};
}

// The creation, then the collection of the new item's path by `collect` (the client's
// dictionary or this process's record) into `Made`.
template <class Made, class Create, class Collect>
Outcome<Made> atPath(VLFileManager& fm, macfs::Store& store, Create create, Collect collect, const std::string& name,
                     const std::string& folder, const FSCatalogInfo* record, uint32_t bitmap, uint32_t auxData) {
  int16_t code = create(fm, store, name, folder, record, bitmap).value;
  // Collecting after a failed creation could describe an item that already stood at that path, so
  // the code goes back at once with no information.
  if (code != 0) return {Made{code, std::nullopt}, LastError::code(code)};
  auto collected = collect(fm, store, macfs::joinPath(folder, name), auxData);
  // Nothing removes the new item when its collection fails, so a nonzero code from here does not
  // prove that nothing was made.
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

// Only the code reaches the audit line; the collected information is left out of it.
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
                                                                     const std::string& name, const std::string& folder,
                                                                     const HeldCreationFolder& held,
                                                                     const FSCatalogInfo* record, uint32_t bitmap,
                                                                     uint32_t auxData) {
  // Stands in for a creation by path, so it has the parameters atPath passes, but it uses the
  // captured values, which are the same ones. Capturing by reference holds because atPath calls it
  // before this function returns.
  auto makeInHeldFolder = [&](VLFileManager&, macfs::Store& s, const std::string&, const std::string&,
                              const FSCatalogInfo*, uint32_t) -> Outcome<int16_t> {
    // The name is checked before the held folder is, so a bad name answers -50 even where the
    // folder could not be held.
    if (!macfs::isSingleName(name)) return statusOf(kParamErr);
    if (!held) return statusOf(carbonCode(held.error()));
    // Held apart: nothing goes beneath it, so it joins no trail of the parent's.
    auto made = s.makeHeldFolder(**held, name, kNewFolderMode, true);
    if (!made) return statusOf(carbonCode(made.error()));
    // A bitmap of no field writes nothing: the folder is not read back for it.
    if (!record || bitmap == 0) return statusOf(0);
    // A write that fails leaves the folder in place: atPath then skips the collection and returns
    // the write's code.
    auto set = setCatalogOfPath(fm, s, *record, bitmap, (*made)->ownPath());
    return {set.value, set.leaves};
  };
  return atPath<CollectedCreation>(fm, store, makeInHeldFolder, clientDictionary, name, folder, record, bitmap,
                                   auxData);
}

// Holds the folder the path itself names, not the one that contains it: for "/a/b" that is "/a/b".
HeldCreationFolder holdFolderForCreation(macfs::Store& store, const std::string& folder) {
  return store.holdClientFolder(folder.empty() ? "/" : folder, macfs::ClientFolderOf::Path);
}

}  // namespace ha::ops
