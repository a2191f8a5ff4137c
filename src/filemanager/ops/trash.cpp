/*
 * Moves a list of paths to the trash in order and turns the first failure into the Cocoa code the
 * client reads. An item that fails is tried again only after its protections were lifted. Items
 * moved before the failing one stay in the trash.
 */
#include "filemanager/ops/trash.h"

#include "base/errors.h"
#include "filemanager/ops/item_protection_lifts.h"
#include "filemanager/ops/sync_preparation.h"

namespace ha::ops {
namespace {

struct TrashCocoaCode {
  int darwin;
  int32_t cocoa;
};
constexpr TrashCocoaCode kTrashCodes[] = {
    {kDarwinENOENT, kCocoaFileNoSuchFileError},        {kDarwinEACCES, kCocoaFileWriteNoPermissionError},
    {kDarwinEPERM, kCocoaFileWriteNoPermissionError},  {kDarwinEEXIST, kCocoaFileWriteFileExistsError},
    {kDarwinENAMETOOLONG, kCocoaFileWriteInvalidFileNameError}, {kDarwinENOSPC, kCocoaFileWriteOutOfSpaceError},
    {kDarwinEROFS, kCocoaFileWriteVolumeReadOnlyError},
};

// One item: 0 or its Cocoa code.
int32_t trashOneItem(VLFileManager& fm, macfs::Store& store, const std::string& path) {
  auto trashed = store.moveToTrash(path);
  if (trashed) return 0;
  auto lift = liftItemProtections(fm, store, path, ItemLiftRule::Trash);
  // With nothing lifted, a second attempt would meet the same obstacle, so the first error stands.
  if (!lift.changed) return trashFailureCode(trashed.error());
  trashed = store.moveToTrash(path);
  // The protections go back on best effort: the move to the trash gives the answer.
  (void)restoreSyncPreparation(fm, store, trashed ? *trashed : path, lift.restore);
  // After a retry the second attempt's error counts; the first one may only have named the
  // protection.
  return trashed ? 0 : trashFailureCode(trashed.error());
}

}  // namespace

int32_t trashFailureCode(int darwinErrno) {
  // First match wins, so each errno needs just one row.
  for (const auto& c : kTrashCodes)
    if (c.darwin == darwinErrno) return c.cocoa;
  return kCocoaFileWriteUnknownError;
}

Outcome<bool> moveFilesToTrash(VLFileManager& fm, macfs::Store& store, const std::vector<std::string>& paths) {
  for (const auto& path : paths)
    if (int32_t code = trashOneItem(fm, store, path)) return {false, LastError::code(code)};
  return {true, LastError::code(0)};
}

}  // namespace ha::ops
