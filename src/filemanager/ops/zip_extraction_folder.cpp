#include "filemanager/ops/zip_extraction_folder.h"

#include "base/errors.h"
#include "filemanager/ops/copy_into_place.h"
#include "filemanager/ops/temporary_copy_names.h"

namespace ha::ops {
namespace {

constexpr uint32_t kMostExtractionFolderNames = 4096;
// An entry that changes kind between the look and the move is looked at again, a few times.
constexpr int kPlacementAttempts = 4;

bool isFolder(const macfs::Result<macfs::ItemStatus>& status) {
  return status && status->kind == macfs::ItemKind::Directory;
}

// An item the extraction made locked (immutable or append-only, from the archive's metadata)
// cannot be renamed: its lock is lifted while it moves and set again once it is in place. A
// move that fails leaves it unlocked, so that the private folder can still be emptied.
class LockLiftedWhileMoving {
 public:
  LockLiftedWhileMoving(macfs::Store& store, const std::string& source) : store_(store) {
    auto flags = store.flags(macfs::Item::atPath(source), macfs::LinkMode::Link);
    if (flags && (*flags & kImmutableAndAppendFlags)) {
      flags_ = *flags;
      (void)store.setFlags(macfs::Item::atPath(source), *flags & ~kImmutableAndAppendFlags, macfs::LinkMode::Link);
    }
  }
  // Passes `code` on; 0 means the item is at `target` now.
  int placedAt(const std::string& target, int code) {
    if (code == 0 && flags_) (void)store_.setFlags(macfs::Item::atPath(target), flags_, macfs::LinkMode::Link);
    return code;
  }

 private:
  macfs::Store& store_;
  uint32_t flags_ = 0;
};

int placeEntry(macfs::Store& store, const macfs::HeldFolder& from, const macfs::HeldFolder& into,
               const std::string& name) {
  const std::string source = from.entryPath(name), target = into.entryPath(name);
  const bool folder = isFolder(store.itemStatus(source));
  LockLiftedWhileMoving lock(store, source);
  int code = 0;
  for (int attempt = 0; attempt < kPlacementAttempts; ++attempt) {
    auto there = store.itemStatus(target);
    if (!there && there.error() != kDarwinENOENT) return there.error();
    if (!there) {
      code = store.renameItem(source, target).error();
      if (code != kDarwinEEXIST) return lock.placedAt(target, code);  // else something appeared meanwhile: look again
      continue;
    }
    const bool folderThere = there->kind == macfs::ItemKind::Directory;
    if (folder && folderThere) {
      auto inner = store.holdFolderEntry(from, name);
      if (!inner) return inner.error();
      auto existing = store.holdFolderEntry(into, name);
      if (!existing) {  // no longer a folder: look again
        code = existing.error();
        continue;
      }
      return placeExtractedItems(store, **inner, **existing);
    }
    // As unzip: a folder never gives way to a file, nor a file or a link to a folder, and
    // nothing is written beneath a link.
    if (folderThere) return kDarwinEISDIR;
    if (folder) return there->kind == macfs::ItemKind::SymbolicLink ? kDarwinELOOP : kDarwinENOTDIR;
    // What was there comes into the private folder in exchange, and goes from there; but
    // only what was looked at: another item swapped in meanwhile goes back.
    code = store.exchangeItems(source, target).error();
    if (code == 0) {
      auto came = store.itemStatus(source);
      if (came && macfs::sameItem(*came, *there)) {
        lock.placedAt(target, 0);
        return store.removeItem(source).error();
      }
      code = store.exchangeItems(source, target).error();
      if (code != 0) return code;
      continue;
    }
    if (code != kDarwinENOENT) return code;
  }
  return code;
}

}  // namespace

std::unique_ptr<ZipExtractionFolder> ZipExtractionFolder::make(macfs::Store& store,
                                                              const macfs::HeldFolder& destination, int* error) {
  *error = kDarwinEEXIST;
  for (uint32_t counter = 0; counter < kMostExtractionFolderNames && *error == kDarwinEEXIST; ++counter) {
    std::string name = temporaryCopyName("unzip", counter);
    auto held = store.makePrivateFolder(destination, name);
    *error = held.error();
    if (held)
      return std::unique_ptr<ZipExtractionFolder>(
          new ZipExtractionFolder(store, destination, std::move(name), std::move(held.value())));
  }
  return nullptr;
}

ZipExtractionFolder::ZipExtractionFolder(macfs::Store& store, const macfs::HeldFolder& destination, std::string name,
                                         std::unique_ptr<macfs::HeldFolder> held)
    : store_(store), destination_(destination), name_(std::move(name)), held_(std::move(held)) {}

ZipExtractionFolder::~ZipExtractionFolder() {
  if (auto names = store_.heldFolderNames(*held_))
    for (const auto& name : *names) (void)store_.removeItem(held_->entryPath(name));  // the agent's own leftovers
  // Only this very folder goes under its name: another may have been put there meanwhile.
  auto self = store_.itemStatus(held_->entryPath("."));
  auto named = store_.itemStatus(destination_.entryPath(name_));
  if (self && named && macfs::sameItem(*self, *named)) (void)store_.removeHeldEntry(destination_, name_, true);
}

int placeExtractedItems(macfs::Store& store, const macfs::HeldFolder& from, const macfs::HeldFolder& into) {
  auto names = store.heldFolderNames(from);
  if (!names) return names.error();
  int first = 0;
  for (const auto& name : *names) {
    const int code = placeEntry(store, from, into, name);
    if (first == 0) first = code;
  }
  return first;
}

}  // namespace ha::ops
