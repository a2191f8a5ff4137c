/*
 * Applies a record of attribute changes to one item, in an order that lets an unlock, other
 * changes and a lock share one call. The status lookup comes first, then the group whose first
 * error ends the call, then the changes whose results are dropped. Nothing is rolled back, so
 * after a failure the earlier steps stay in effect.
 */
#include "filemanager/ops/attribute_changes.h"

#include "filemanager/macfs/flags.h"

namespace ha::ops {
namespace {

using macfs::Item;
using macfs::LinkMode;

macfs::Status setUserImmutable(macfs::Store& store, const Item& item, bool on) {
  auto flags = store.flags(item, LinkMode::Link);
  if (!flags) return macfs::Failure{flags.error()};
  // Changes this one bit and carries the other flags over; an item already in the wanted state is
  // not written at all.
  const uint32_t word = on ? (*flags | macfs::kUserImmutable) : (*flags & ~macfs::kUserImmutable);
  if (word == *flags) return macfs::Done{};
  return store.setFlags(item, word, LinkMode::Link);
}

// Rewrites the item's Finder info with `edit` applied to its 32 bytes.
template <class Edit>
macfs::Status editFinderInfo(macfs::Store& store, const Item& item, Edit edit) {
  auto metadata = store.metadata(item, LinkMode::Link);
  if (!metadata) return macfs::Failure{metadata.error()};
  // An item without Finder info starts from 32 zero bytes, so the edit creates the info; otherwise
  // bytes the edit leaves alone are written back as read.
  macfs::FinderInfo info = metadata->finderInfo.value_or(macfs::FinderInfo{});
  edit(info);
  return store.setFinderInfo(item, info, LinkMode::Link);
}

// Stores the high byte first on any machine: 0x54455854 becomes 54 45 58 54.
void putBigEndian32(macfs::FinderInfo& info, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) info[at + i] = uint8_t(v >> (24 - 8 * i));
}

// Only the one flag changes: hiding turns 0x0400 into 0x0410, stored as bytes 04 and 10.
macfs::Status setExtensionHidden(macfs::Store& store, const Item& item, bool hidden) {
  return editFinderInfo(store, item, [hidden](macfs::FinderInfo& info) {
    uint16_t flags = uint16_t(info[8] << 8 | info[9]);  // the Finder flags, big-endian
    flags = hidden ? (flags | kFinderExtensionHidden) : (flags & ~kFinderExtensionHidden);
    info[8] = uint8_t(flags >> 8);
    info[9] = uint8_t(flags);
  });
}

macfs::Status changeFirstGroup(macfs::Store& store, const Item& item, const std::string& path,
                               const AttributeChanges& c) {
  // An empty optional equals neither false nor true, so a record that does not mention the lock
  // leaves it alone both here and at the end.
  if (c.immutable == false)
    if (auto s = setUserImmutable(store, item, false); !s) return s;
  if (c.permissions)
    if (auto s = store.changeMode(path, *c.permissions); !s) return s;
  if (c.modified)
    if (auto s = store.setItemTimes(path, std::nullopt, c.modified); !s) return s;
  if (c.extensionHidden)
    if (auto s = setExtensionHidden(store, item, *c.extensionHidden); !s) return s;
  if (c.immutable == true)
    if (auto s = setUserImmutable(store, item, true); !s) return s;
  return macfs::Done{};
}

}  // namespace

Outcome<bool> changeFileAttributes(VLFileManager&, macfs::Store& store, const AttributeChanges& c,
                                   const std::string& path) {
  auto status = store.itemStatus(path);
  if (!status) return {false, LastError::code(status.error())};
  const Item item = Item::atPath(path);
  if (auto first = changeFirstGroup(store, item, path, c); !first) return {false, LastError::code(first.error())};

  if (c.created) (void)store.setCreationDate(item, *c.created, LinkMode::Link);
  // Type and creator share one read and write of the Finder info; a code that was not given keeps
  // its four bytes.
  if (c.creatorCode || c.typeCode) {
    (void)editFinderInfo(store, item, [&c](macfs::FinderInfo& info) {
      if (c.typeCode) putBigEndian32(info, 0, *c.typeCode);
      if (c.creatorCode) putBigEndian32(info, 4, *c.creatorCode);
    });
  }
  // The call takes both IDs, so the one not asked for is filled from the status read at the start:
  // group 20 alone on an item owned by 501:80 passes 501 and 20.
  if (c.groupID || c.ownerID)
    (void)store.changeOwner(path, c.ownerID.value_or(status->userID), c.groupID.value_or(status->groupID));
  return {true, LastError::code(0)};
}

}  // namespace ha::ops
