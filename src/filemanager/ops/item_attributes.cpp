/*
 * Builds attribute records for a single item or for the entries of a folder. The augmented form
 * starts from the plain one and then goes one of three ways: a package gets a resource size of 0,
 * another folder a writability test, and anything else its resource size and alias flag from the
 * catalog. For a single item the last error is that of the last step taken; the folder listing
 * reuses the augmented form entry by entry.
 */
#include "filemanager/ops/item_attributes.h"

#include <cstring>

#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/account_names.h"
#include "filemanager/ops/attribute_changes.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/directory_contents.h"
#include "filemanager/ops/packages.h"
#include "filemanager/ops/paths.h"

namespace ha::ops {
namespace {

// The last component of the path as the platform names it: "/" for the root.
std::string lastComponent(const std::string& path) {
  // The root has an empty leaf, so "/" gives "/", while "/a/b" gives "b".
  auto leaf = macfs::splitPath(path).leaf;
  return leaf.empty() && !path.empty() && path[0] == '/' ? "/" : leaf;
}

}  // namespace

// The flags fill bytes 8 and 9 of the Finder info, so testing byte 9 alone works only for a mask
// within the low eight bits. An item without Finder info counts as not hidden.
bool extensionHidden(const macfs::ItemMetadata& m) {
  if (!m.finderInfo) return false;
  return ((*m.finderInfo)[9] & kFinderExtensionHidden) != 0;  // low byte of the big-endian flags
}

AuditArg auditResult(const std::optional<ItemAttributes>& a) { return AuditArg::plain(a ? "attributes" : "nil"); }
AuditArg auditResult(const std::optional<AugmentedAttributes>& a) { return AuditArg::plain(a ? "attributes" : "nil"); }

Outcome<std::optional<ItemAttributes>> fileAttributesAtPath(VLFileManager&, macfs::Store& store,
                                                            const std::string& path, bool /*traverseLink*/) {
  auto m = store.metadata(macfs::Item::atPath(path), macfs::LinkMode::Link);
  if (!m) return {std::nullopt, LastError::code(m.error())};
  ItemAttributes a{*m, knownAccountName(false, m->status.userID), knownAccountName(true, m->status.groupID)};
  return {std::move(a), LastError::code(0)};
}

Outcome<std::optional<AugmentedAttributes>> augmentedFileAttributesAtPath(VLFileManager& fm, macfs::Store& store,
                                                                          const std::string& path, bool traverseLink) {
  auto plain = fileAttributesAtPath(fm, store, path, traverseLink);
  if (!plain.value) return {std::nullopt, plain.leaves};
  AugmentedAttributes result{std::move(*plain.value), std::nullopt};
  LastError leaves = plain.leaves;

  AttributeAdditions added;
  added.name = lastComponent(path);
  // The package test comes first, because its answer decides which of the branches below applies;
  // it is made for folders only.
  if (result.item.metadata.status.kind == macfs::ItemKind::Directory) {
    auto package = isFilePackageAtPath(fm, store, path);
    added.isPackage = package.value;
    leaves = package.leaves;
  }
  if (extensionHidden(result.item.metadata))
    added.displayName = std::string(macfs::nameWithoutExtension(added.name));

  if (added.isPackage) {
    added.resourceSize = 0;
  } else if (result.item.metadata.status.kind == macfs::ItemKind::Directory) {
    auto writable = isWritableFileAtPath(fm, store, path);
    added.isWritable = writable.value;
    leaves = writable.leaves;
  } else {
    auto catalog = getCatalogInfoFromNSPath(fm, store, kFSCatInfoFinderInfo | kFSCatInfoRsrcSizes, path, nullptr);
    // When the catalog cannot be read, the plain attributes are still returned, without additions
    // and with the catalog's error.
    if (catalog.value.code != 0 || !catalog.value.record) return {std::move(result), catalog.leaves};
    leaves = catalog.leaves;
    added.resourceSize = catalog.value.record->rsrcLogicalSize;
    uint16_t finderFlags;
    std::memcpy(&finderFlags, catalog.value.record->finderInfo + 8, 2);  // host order in the record
    added.isAlias = (finderFlags & kFinderIsAlias) != 0;
  }
  result.additions = std::move(added);
  return {std::move(result), leaves};
}

AuditArg auditResult(const AugmentedListing& listing) {
  return AuditArg::plain(listing ? std::to_string(listing->size()) + " entries" : "(null)");
}

Outcome<AugmentedListing> augmentedAttributesOfDirectoryContentsAtPath(VLFileManager& fm, macfs::Store& store,
                                                                       const std::string& path) {
  auto names = directoryContentsAtPath(fm, store, path);
  if (!names.value) return {std::nullopt, names.leaves};
  // An entry whose attributes cannot be read, for instance because it was deleted after the names
  // were listed, is left out and its error dropped. The result can therefore be shorter than the
  // list of names.
  std::vector<AugmentedAttributes> entries;
  for (const auto& name : *names.value)
    if (auto entry = augmentedFileAttributesAtPath(fm, store, macfs::joinPath(path, name), false).value)
      entries.push_back(std::move(*entry));
  return {std::move(entries), names.leaves};
}

}  // namespace ha::ops
