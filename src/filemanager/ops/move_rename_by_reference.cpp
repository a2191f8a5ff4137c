/*
 * Carries out a move or a rename by turning references into paths and making one rename call on
 * the store, repeated while the item is busy. Both entry points set the new reference to the
 * source's before any look-up, so a failed look-up or rename leaves it that way. Failures from
 * reference look-ups already carry classic codes, while those from the store's status and rename
 * calls are Darwin errnos, converted here before they are returned.
 */
#include "filemanager/ops/move_rename_by_reference.h"

#include <chrono>
#include <thread>

#include "base/errors.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/catalog_attributes.h"

namespace ha::ops {
namespace {

constexpr uint32_t kFlagsThatLockAnItem =
    macfs::kUserImmutable | macfs::kSystemImmutable | macfs::kUserAppend | macfs::kSystemAppend;

std::string swapNameSeparators(std::string name) {
  // Each character is changed once, so the swap is its own inverse: "a/b:c" becomes "a:b/c", and a
  // second pass restores it.
  for (char& c : name) c = c == '/' ? ':' : c == ':' ? '/' : c;
  return name;
}

// The path of a reference, or its classic code.
macfs::Result<std::string> pathOfMovedReference(macfs::Store& store, const macfs::ItemRef& ref) {
  if (ref.isNull()) return macfs::Failure{kParamErr};
  return store.pathForReference(ref);
}

// Renames within the volume and gives the new reference.
int16_t renameWithinVolume(macfs::Store& store, const std::string& from, const std::string& to, macfs::ItemRef* newRef) {
  if (int16_t code = renameRetryingWhileBusy(store, from, to)) return code;
  // The item already bears its new name, so a failed look-up here is not reported; `newRef` then
  // keeps the source's reference.
  if (auto ref = store.referenceForPath(to)) *newRef = *ref;
  return 0;
}

}  // namespace

std::string posixNameOfCatalogName(const std::string& catalogName) { return swapNameSeparators(catalogName); }
std::string catalogNameOfPosixName(const std::string& posixName) { return swapNameSeparators(posixName); }

int16_t renameFailureCode(macfs::Store& store, const std::string& path, int darwinErrno) {
  switch (darwinErrno) {
    case kDarwinEEXIST: return kDuplicateNameErr;
    case kDarwinEBUSY: return kFileBusyErr;
    case kDarwinEXDEV: return kDifferentVolumeErr;
    case kDarwinEACCES: return kAccessDeniedErr;
    case kDarwinEPERM: {
      // EPERM has several causes, so the flags of the item itself (a link is not followed) decide.
      // When they cannot be read or none of the four is set, the general conversion answers.
      auto flags = store.flags(macfs::Item::atPath(path), macfs::LinkMode::Link);
      if (flags && (*flags & kFlagsThatLockAnItem)) return kFileLockedErr;
      break;
    }
    default: break;
  }
  return classicCode(darwinErrno);
}

int16_t renameRetryingWhileBusy(macfs::Store& store, const std::string& from, const std::string& to) {
  for (int call = 1;; ++call) {
    auto renamed = store.renameItem(from, to);
    if (renamed) return 0;
    const int16_t code = renameFailureCode(store, from, renamed.error());
    // The 21st call returns its busy code without a pause, so an item that stays busy costs 20
    // pauses, 2 seconds in all, besides the calls.
    if (code != kFileBusyErr || call == kBusyRenameCalls) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusyRenamePauseMs));
  }
}

int16_t FSMoveRenameObjectUnicode(macfs::Store& store, const macfs::ItemRef& source, const macfs::ItemRef& destination,
                                  const std::optional<std::string>& catalogName, macfs::ItemRef* newRef) {
  if (!newRef) return kParamErr;
  *newRef = source;
  auto folder = pathOfMovedReference(store, destination);
  if (!folder) return int16_t(folder.error());
  auto folderStatus = store.itemStatus(*folder);
  if (!folderStatus) return classicCode(folderStatus.error());
  if (folderStatus->kind != macfs::ItemKind::Directory) return kFolderNotFoundErr;
  auto item = pathOfMovedReference(store, source);
  if (!item) return int16_t(item.error());
  auto itemStatus = store.itemStatus(*item);
  if (!itemStatus) return classicCode(itemStatus.error());
  if (itemStatus->device != folderStatus->device) return kDifferentVolumeErr;

  const auto parts = macfs::splitPath(*item);
  if (!catalogName) {
    // The folders are compared by device and inode, not by spelling. Without this check the rename
    // would aim at the item's own path, where a rename that never replaces finds the name taken
    // (-48).
    auto parent = store.itemStatus(parts.parent);
    if (parent && parent->device == folderStatus->device && parent->inode == folderStatus->inode) return 0;
    // The leaf comes from a POSIX path and is used unswapped, unlike the catalog name below.
    return renameWithinVolume(store, *item, macfs::joinPath(*folder, parts.leaf), newRef);
  }
  return renameWithinVolume(store, *item, macfs::joinPath(*folder, posixNameOfCatalogName(*catalogName)), newRef);
}

int16_t FSRenameUnicode(macfs::Store& store, const macfs::ItemRef& item, const std::string& catalogName,
                        macfs::ItemRef* newRef) {
  *newRef = item;
  auto path = pathOfMovedReference(store, item);
  if (!path) return int16_t(path.error());
  // Checked after the look-up, so a bad reference answers its own code even when the name is empty
  // too.
  if (catalogName.empty()) return kEmptyNameErr;
  const auto parent = macfs::splitPath(*path).parent;
  return renameWithinVolume(store, *path, macfs::joinPath(parent, posixNameOfCatalogName(catalogName)), newRef);
}

}  // namespace ha::ops
