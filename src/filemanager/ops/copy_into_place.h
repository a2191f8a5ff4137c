#pragma once
// How a copy reaches its final name whole or not at all: it is written under a hidden
// temporary name in the destination's folder (temporary_copy_names.h, noted as a copy under
// way), and renamed to its final name, never replacing anything, once its data and
// metadata are complete. A crash thus leaves the final name absent or complete, and the
// temporary name for the next start to remove (copies_under_way.h).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/copies_under_way.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// The flags that keep an item from being renamed or removed.
inline constexpr uint32_t kImmutableAndAppendFlags =
    macfs::kUserImmutable | macfs::kSystemImmutable | macfs::kUserAppend | macfs::kSystemAppend;

struct TemporaryCopy {
  std::string path;       // where the copy is written
  std::string finalPath;  // where it goes when complete
  CopyUnderWay note;
};

// A free temporary name in the held folder `folder`, beside its entry `name`, noted: the
// paths name entries of the held folder, and the note records the folder's identity
// (copies_under_way.h); tell it the item made with note.made(). Nothing leaves the chooser's
// code. `batch`, when given, takes the note.
Outcome<std::optional<TemporaryCopy>> beginTemporaryCopy(VLFileManager& fm, macfs::Store& store,
                                                         const macfs::HeldFolder& folder, const std::string& name,
                                                         CopyNoteBatch* batch = nullptr);

// The first temporary name beside `name`, noted the same way, without looking whether
// anything is there: for a folder the copy made itself, where a name is taken only by
// someone racing the copy. The caller creates the item exclusively and, when that finds the
// name taken, withdraws the note (note.withdraw()) and begins again with beginTemporaryCopy.
TemporaryCopy beginTemporaryCopyUnlooked(const macfs::HeldFolder& folder, const std::string& name,
                                         CopyNoteBatch* batch = nullptr);

// Renames the copy to its final name without replacing: 17 (EEXIST) when the name was taken
// meanwhile. An immutable or append-only flag of the copy (which the rename would refuse)
// is lifted for the rename and set again wherever the copy then is. A caller that gave the
// copy no flags says so with `flagsGiven` false: a new item inherits neither flag, so they
// are not looked for.
macfs::Status placeTemporaryCopy(macfs::Store& store, TemporaryCopy& copy, bool flagsGiven = true);

// Removes a copy this agent made, at `path` (its temporary or its final name): first the
// immutable and append-only flags of the items listed (relative to it, "" for the top),
// which the copy was given by us, then the copy, each item reached through held folders and
// never through a link. Nothing else is repaired: what a user put in its place meanwhile is
// not ours to change.
void removeOwnCopy(VLFileManager& fm, macfs::Store& store, const std::string& path,
                   const std::vector<std::string>& relativePaths = {""});

// The item at `from` copied with its metadata (ItemTrees::copyItem, then
// carryItemMetadata) to the new name `to`, through a temporary name: the paths made,
// relative to `to`, or the code of the step that failed, with nothing left behind. 17
// (EEXIST) when `to` exists. The folders holding `from` and `to` are looked up once, by
// name, and held; every later step goes through them and through folders held beneath
// them without following a link: the temporary is made, given its metadata and renamed
// into place in the held folder, and what a user puts under its name meanwhile (a link
// to somewhere else included) is neither written to nor removed.
macfs::Result<std::vector<std::string>> copyItemIntoPlace(VLFileManager& fm, macfs::Store& store,
                                                          const std::string& from, const std::string& to);

}  // namespace ha::ops
