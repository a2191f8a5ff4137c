#pragma once
// The item stream: whole items (files with both forks, folders with their contents,
// symbolic links, with attributes and extended attributes) as a plain sequence of atoms,
// as the load task writes it and the save task reads it.
//
//   item        := file | folder | link
//   file        := "file" "attr" "xttr" "data" "blok"* "atad" "rsrc" "blok"* "crsr" "elif"
//   folder      := "fold" "attr" "xttr" "cont" ("item" item "meti")* "tnoc" "dlof"
//   link        := "link" "dest" "knil"
//
// A section's end atom is its opening kind with the four bytes reversed. tag1 of every atom
// of an item is the low 32 bits of its inode; tag2 holds role bits, or a block's number.
// Devices, sockets and FIFOs are never written; an entry with nothing in it ("item" then
// "meti"), which other writers leave for them, reads as nothing.
//
// The reader treats the stream as outside input: only uncompressed atoms in the raw and
// property-list modes, blocks of at most 1 MiB and other atoms of at most 64 MiB are read;
// anything else is a stream fault, found from the header before the payload is taken.
#include <cstdint>
#include <functional>
#include <optional>

#include "base/atom.h"
#include "base/generic_stream.h"
#include "base/value.h"
#include "filemanager/macfs/metadata.h"

namespace ha::itemstream {

constexpr uint32_t fourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

inline constexpr uint32_t kFile = fourCC("file"), kFold = fourCC("fold"), kLink = fourCC("link"),
                          kAttr = fourCC("attr"), kXttr = fourCC("xttr"), kData = fourCC("data"),
                          kAtad = fourCC("atad"), kRsrc = fourCC("rsrc"), kCrsr = fourCC("crsr"),
                          kBlok = fourCC("blok"), kElif = fourCC("elif"), kCont = fourCC("cont"),
                          kItem = fourCC("item"), kMeti = fourCC("meti"), kTnoc = fourCC("tnoc"),
                          kDlof = fourCC("dlof"), kDest = fourCC("dest"), kKnil = fourCC("knil");

// Role bits of tag2.
inline constexpr uint32_t kRoleFramed = 0x80000000;    // bit 31
inline constexpr uint32_t kRoleEnd = 0x40000000;       // bit 30
inline constexpr uint32_t kRoleOpening = 0x20000000;   // bit 29
inline constexpr uint32_t kRoleProperty = 0x10000000;  // bit 28
inline constexpr uint32_t kRoleFork = 0x08000000;      // bit 27

// The tag2 every atom of that kind carries (blocks carry their number instead).
uint32_t roleBits(uint32_t kind);

// Read limits.
inline constexpr uint32_t kMaxBlockLength = 1u << 20;
inline constexpr uint32_t kMaxAtomLength = 64u << 20;
inline constexpr uint32_t kMaxFolderDepth = 1024;

// The stream's Finder information entry, "com.apple.FinderInfo": the item's Finder info
// and extended Finder info with every field big-endian (32 zero bytes when none is stored).
Bytes finderInfoEntry(const std::optional<macfs::FinderInfo>& stored);

// Writes one atom with the kind's role bits (`tag2` overrides them: a block's number).
bool writeAtom(VLBGenericStreamProtocol& stream, uint32_t kind, uint32_t tag1, const Value& object,
               std::optional<uint32_t> tag2 = std::nullopt);

// Reads atoms within the limits above. A read that fails (no atom, a refused header, a
// broken atom) answers nothing; then the stream may be left mid-atom and is done with.
class AtomReader {
 public:
  explicit AtomReader(VLBGenericStreamProtocol& stream, std::function<bool()> cancelled)
      : stream_(stream), cancelled_(std::move(cancelled)) {}
  std::optional<VLBAtom> next();
  // The skipping rule for an atom not expected where it stands: true when it was passed
  // over (a section it opens read through its end atom), false when it cannot be.
  bool skip(const VLBAtom& atom);
  VLBGenericStreamProtocol& stream() { return stream_; }

 private:
  VLBGenericStreamProtocol& stream_;
  std::function<bool()> cancelled_;
};

}  // namespace ha::itemstream
