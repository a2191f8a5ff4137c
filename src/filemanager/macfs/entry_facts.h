#pragma once
// What a bulk read of a folder asks of each of its entries, read in one go. Each fact is
// what the per-path call of the same name answers for the entry's path; a store that can
// read them relative to the open folder (the Linux store) does so, with fewer and cheaper
// calls, and every other store composes the per-path calls (entryFactsByPath).
#include <optional>
#include <string>

#include "filemanager/macfs/catalog_items.h"
#include "filemanager/macfs/file_handle_room.h"
#include "filemanager/macfs/item.h"
#include "filemanager/macfs/metadata.h"
#include "filemanager/macfs/volumes.h"

namespace ha::macfs {

class Store;

struct EntryWants {
  bool access = false;        // userAccess
  bool resourceFork = false;  // resourceForkSizes, for entries that are no folder
  bool reference = false;     // referenceForPath
  // The item's file handle alone, for a reference made later (entryReference) on the
  // caller's thread, which numbers references in the order it makes them.
  bool handle = false;
  bool volume = false;  // volumeContaining
};

struct EntryFacts {
  Result<ItemMetadata> metadata;  // metadata(path, LinkMode::Link); on failure nothing else is read
  std::optional<Result<uint8_t>> access;
  std::optional<Result<ForkSizes>> resourceFork;
  std::optional<Result<ItemRef>> reference;
  // Whether the listing of the item's own attributes held any that clients may see (under
  // their prefix, or a link's private ones); none when the store did not list them.
  std::optional<bool> clientAttributes;
  // With wants.handle, on a store that names items by handle: the handle, or none where the
  // file system gave none.
  std::optional<std::optional<FileHandle>> handle;
  // The volume of the very item whose metadata this is, told from the same read where the
  // store can (never from its path looked up again, which may name another item by then).
  std::optional<Result<MountedVolume>> volume;
};

// The facts through the per-path calls of `store`.
EntryFacts entryFactsByPath(Store& store, const std::string& path, EntryWants wants);

}  // namespace ha::macfs
