/*
 * Lists folders in three ways: the names of one level, every path beneath a folder, and browser
 * entries with a type and codes. The client operations take their names from folderNames or
 * descendantPaths, which read the store and, when asked, drop what is not valid UTF-8. The
 * browser's listing then tests each name, cheapest test first, and builds an entry for what is
 * left. A folder that cannot be listed gives no value and the store's error, while trouble with a
 * single entry only hides it or shortens its record.
 */
#include "filemanager/ops/directory_contents.h"

#include <cstring>

#include "base/console_log.h"
#include "base/utf8.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/catalog_read.h"
#include "platform/system_paths.h"

namespace ha::ops {
namespace {

// Leaves out the names a client cannot be given, saying once how many went.
void keepClientNames(std::vector<std::string>& names, const std::string& folder) {
  const auto before = names.size();
  std::erase_if(names, [](const std::string& n) { return !isValidUtf8(n); });
  if (names.size() != before)
    logf("Left %zu entries whose names are not UTF-8 out of the listing of %s", before - names.size(), folder.c_str());
}

// What the Finder would hide without showInvisibles: unreadable Finder information, or
// the invisible flag (which the hidden file flag also sets).
bool finderHides(VLFileManager& fm, macfs::Store& store, const std::string& full) {
  auto info = getCatalogInfoFromNSPath(fm, store, kFSCatInfoFinderInfo, full, nullptr).value;
  if (info.code != 0 || !info.record) return true;
  // The flags are the two bytes at offset 8 of the Finder information. They are copied out because
  // that address need not be aligned for a uint16_t, and tested as they lie, so the record must
  // hold them in the machine's own byte order.
  uint16_t finderFlags;
  std::memcpy(&finderFlags, info.record->finderInfo + 8, 2);
  return finderFlags & kFinderIsInvisible;
}

ListingEntry entryFor(macfs::Store& store, const std::string& full, const std::string& name) {
  ListingEntry e{name, {}, {}, {}, {}};
  e.displayName = name;  // Linux shows an entry under its own name
  // The link itself is described, not its target, so a link whose target is gone still gets its
  // type.
  auto meta = store.metadata(macfs::Item::atPath(full), macfs::LinkMode::Link);
  // An item whose metadata cannot be read, such as one removed since the folder was listed, stays
  // in the listing with its names alone.
  if (!meta) return e;
  e.fileType = fileTypeName(meta->status);
  if (meta->status.kind != macfs::ItemKind::File || !meta->finderInfo) return e;
  const uint32_t type = macfs::finderTypeCode(*meta->finderInfo);
  const uint32_t creator = macfs::finderCreatorCode(*meta->finderInfo);
  // The type code comes after the creator in the record, so it cannot be given alone: type 'TEXT'
  // with creator 0 yields neither code.
  if (creator == 0) return e;
  e.creatorCode = creator;
  if (type != 0) e.typeCode = type;
  return e;
}

}  // namespace

macfs::Result<std::vector<std::string>> folderNames(macfs::Store& store, const std::string& path, FolderNames which) {
  auto names = store.folderEntries(path);
  if (!names) return names;
  std::vector<std::string> kept = std::move(names.value());
  if (which == FolderNames::ClientFacing) keepClientNames(kept, path);
  return kept;
}

macfs::Result<std::vector<std::string>> descendantPaths(macfs::Store& store, const std::string& folder,
                                                        FolderNames which) {
  auto paths = store.subpathsOfTree(folder, macfs::TreeWalk::Listing);
  if (!paths) return paths;
  std::vector<std::string> kept = std::move(paths.value());
  // A path holding a name that is not UTF-8 goes, and with a folder's name all it holds.
  if (which == FolderNames::ClientFacing) keepClientNames(kept, folder);
  return kept;
}

AuditArg auditResult(const Listing& listing) {
  // Only the number of entries goes into the audit text, never their names.
  return AuditArg::plain(listing ? std::to_string(listing->size()) + " entries" : "(null)");
}

Outcome<Names> directoryContentsAtPath(VLFileManager&, macfs::Store& store, const std::string& path) {
  auto names = folderNames(store, path, FolderNames::ClientFacing);
  if (!names) return {std::nullopt, LastError::code(names.error())};
  return {std::move(names.value()), LastError::code(0)};
}

Outcome<Names> subpathsAtPath(VLFileManager&, macfs::Store& store, const std::string& path) {
  auto paths = descendantPaths(store, path, FolderNames::ClientFacing);
  if (!paths) return {std::nullopt, LastError::code(paths.error())};
  return {std::move(paths.value()), LastError::code(0)};
}

std::string fileTypeName(const macfs::ItemStatus& status) {
  // The mask keeps the file-type bits of the mode: 0100644 & 0170000 is 0100000, a regular file. A
  // FIFO (0010000) matches no case here and is left to the switch on the kind.
  switch (status.mode & 0170000) {
    case 0100000: return "NSFileTypeRegular";
    case 0040000: return "NSFileTypeDirectory";
    case 0120000: return "NSFileTypeSymbolicLink";
    case 0140000: return "NSFileTypeSocket";
    case 0020000: return "NSFileTypeCharacterSpecial";
    case 0060000: return "NSFileTypeBlockSpecial";
  }
  switch (status.kind) {  // a snapshot that carries only its kind
    case macfs::ItemKind::File: return "NSFileTypeRegular";
    case macfs::ItemKind::Directory: return "NSFileTypeDirectory";
    case macfs::ItemKind::SymbolicLink: return "NSFileTypeSymbolicLink";
    case macfs::ItemKind::Other: break;
  }
  return "NSFileTypeUnknown";
}

Outcome<Listing> extendedDirectoryContentsAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                                 bool showInvisibles) {
  auto names = folderNames(store, path, FolderNames::ClientFacing);
  if (!names) return {std::nullopt, LastError::code(names.error())};
  const bool isRoot = path == "/";
  const auto volumes = macfs::splitPath(SystemPaths::get(SystemPath::VolumesRoot));
  // Both sides are compared as text, so another spelling of the same folder does not match. If the
  // volumes root were /media/vols, listing /media would drop the entry vols.
  const bool holdsVolumesRoot = path == volumes.parent;
  std::vector<ListingEntry> entries;
  for (const auto& name : *names) {
    // This test needs only the name, so running it first saves a catalog read for each dot name.
    if (!showInvisibles && name.starts_with(".")) continue;
    if (isRoot && (name == "Network" || name == "automount")) continue;
    if (holdsVolumesRoot && name == volumes.leaf) continue;
    const std::string full = macfs::joinPath(path, name);
    // The Finder information is read once per remaining name, and not at all when showInvisibles
    // is set. An item that cannot be read is therefore left out here, but listed with
    // showInvisibles.
    if (!showInvisibles && finderHides(fm, store, full)) continue;
    entries.push_back(entryFor(store, full, name));
  }
  return {std::move(entries), LastError::code(0)};
}

}  // namespace ha::ops
