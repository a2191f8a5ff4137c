#pragma once
// The platform's bookmark data, as alias files made on a Mac hold it in their data fork,
// read far enough for the target's path and volume, and written in its smallest real form.
//
// Two framings carry the same data section (all integers little-endian):
//   bookmark data   0 "book", 4 u32 total size, 8 u32 version, 12 u32 header size (>= 16)
//   bookmark file   0 "book" 0000 "mark" 0000, 16 u32 data offset (>= 24), 20 u32 the same,
//                   24 u32 length of the data section
// The data section starts with a u32 offset of the first table of contents; every offset
// inside it counts from the section's start. A table: u32 size - 8, u32 0xFFFFFFFE, u32 id,
// u32 offset of the next table (0: none), u32 count, then count entries of u32 key, u32
// record offset, u32 reserved, sorted by key. A record: u32 length, u32 type, its bytes,
// zero-padded to 4. Types read here: 0x0101 UTF-8 text, 0x0201 data, 0x0303/0x0304 signed
// numbers, 0x0601 array (u32 record offsets).
//
// Keys read and written: 0x1004 the path (array of component texts from the root),
// 0x1010 resource properties (data: u64 flags, u64 mask of known flags, u64 reserved;
// flag 1 a regular file, 2 a folder), 0x2002 the volume's path, 0x2010 the volume's name,
// 0xD010 the creation options (number).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

namespace ha::macfs {

struct BookmarkTarget {
  std::vector<std::string> components;  // of the absolute path; none for "/"
  std::optional<std::string> volumePath;
  std::optional<std::string> volumeName;
  std::optional<bool> isFolder;  // absent when the bookmark does not say
  std::optional<uint32_t> creationOptions;

  // "/" followed by the components joined with "/".
  std::string path() const;
};

// The target of bookmark data in either framing, or nothing when the bytes are no bookmark
// or any offset, length or count leaves its bounds. A component holding "/" or NUL, or
// empty, makes the bookmark unreadable: it cannot name an item.
std::optional<BookmarkTarget> parseBookmark(const Bytes& bytes);

// A bookmark file (the framing alias files use) naming `target`: its records in the order
// path components, path, volume path, volume name, resource properties (when the kind is
// known), creation options (when given); then one table.
Bytes makeBookmarkFile(const BookmarkTarget& target);

// The components of an absolute path ("" and "." skipped), for a BookmarkTarget.
std::vector<std::string> pathComponents(const std::string& absolutePath);

}  // namespace ha::macfs
