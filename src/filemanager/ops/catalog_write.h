#pragma once
// Writing an item's catalog information record: the platform's catalog write, emulated
// over the store in one order that a locked item and the kernel's rules allow, and the
// ladder of ever smaller bitmaps the client's platform retries with when a write fails.
//
// The emulated write, for the bits it can hold (text encoding and the bits that are not
// settable are accepted and ignored; nodeFlags holds only the locked bit):
//   1. the immutable flag cleared, when the record unlocks the item;
//   2. owner and group (this machine's IDs: the front end maps the client's), then the
//      permission bits (not for a symbolic link, which has none on Linux);
//   3. access and modification times (a link's own);
//   4. the creation and backup dates, kept in the private attributes;
//   5. Finder info and extended Finder info, read, changed and written back whole (all
//      zero removes it; an unchanged value is not written);
//   6. the immutable flag set last, when the record locks the item.
// Linux cannot set a change time: a bitmap with kFSCatInfoAttrMod is refused before anything
// changes, and the ladder retries without it.
#include <cstdint>
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// errFSOperationNotSupported: the volume cannot hold what the bitmap asks to set.
inline constexpr int16_t kFSOperationNotSupportedErr = -1426;

// The emulated catalog write on the item at `path` itself. A classic code. `current`, when
// given, is what the item holds now, read by the caller just before: it is not read again.
// `openFile`, when not -1, is a descriptor of that item, a regular file the caller made and
// holds open: owner, mode, times and creation date are written through it, with no look-up
// of the path (the other steps go by path).
[[nodiscard]] int16_t setCatalogInfoOfPath(macfs::Store& store, const std::string& path, uint32_t bitmap,
                                           const FSCatalogInfo& record, const macfs::ItemMetadata* current = nullptr,
                                           int openFile = -1);

// setCatalog:info:toFSRef:. Writes the record with the platform's fall-backs: a creation
// date later than the modification date is written last, then the bitmap less the change
// date, less the node flags, less both, then the minimal sets (dates, permissions, Finder
// info; content date and permissions; the content date alone), the permissions applied
// class by class with chmod where only they failed. Each fall-back writes its audit line.
// noErr once any step succeeds; else the code of the last write tried. A record that locks
// the item has its lock applied after every other field has been written (on the item
// unlocked for them), and a write that fails in the end puts back every field of the
// bitmap as it was, the lock included.
Outcome<int16_t> setCatalog(VLFileManager& fm, macfs::Store& store, const FSCatalogInfo& record, uint32_t bitmap,
                            const macfs::ItemRef& ref);
// setCatalog:info:atPath:. The path's reference (as convertNSPath:toFSRef: makes it), then
// setCatalog:info:toFSRef:; a path without one leaves the conversion's code.
Outcome<int16_t> setCatalogAtPath(VLFileManager& fm, macfs::Store& store, const FSCatalogInfo& record,
                                  uint32_t bitmap, const std::optional<std::string>& path);
// The same write with its fall-backs on the item at an absolute `path` as given, for a
// caller that already holds the item's path (no reference is made and resolved again).
// A relative path is -50; a missing item -43. `ownerWritten`, when given, tells whether
// the item now has the record's owner and group (a write holding the permissions succeeded).
// `current`, when given, is what the item holds now (its maker read it): it is not read
// again before the write. `openFile` as for setCatalogInfoOfPath, for every write tried.
Outcome<int16_t> setCatalogOfPath(VLFileManager& fm, macfs::Store& store, const FSCatalogInfo& record, uint32_t bitmap,
                                  const std::string& path, bool* ownerWritten = nullptr,
                                  const macfs::ItemMetadata* current = nullptr, int openFile = -1);

}  // namespace ha::ops
