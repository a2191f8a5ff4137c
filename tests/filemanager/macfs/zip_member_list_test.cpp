// labels: unit parser
// The member list of ZIP archives read from their central directory: archives written
// here byte by byte (the layouts of the ZIP application note), with ZIP64 end records,
// data before the archive and damaged directories; and the checks of member names before
// an extraction, over an in-memory store.
#include <gtest/gtest.h>

#include "../memory_store.h"
#include "filemanager/macfs/bounded_bytes.h"
#include "filemanager/macfs/zip_member_list.h"
#include "filemanager/ops/zip_member_names.h"

using namespace ha;
using macfs::ZipMember;

namespace {

struct Entry {
  std::string name;
  uint32_t unixMode;  // 0: made on MS-DOS, no Unix mode
};

// Each call writes one header field, least significant byte first, so the widths in a run of calls
// must add up to the size of that record.
void le(Bytes& b, uint64_t v, size_t width) { macfs::appendLE(b, v, width); }

// An archive of empty stored members: local headers, the central directory and the end
// record (with the ZIP64 records when asked), after `prefix`.
Bytes archiveOf(const std::vector<Entry>& entries, bool zip64 = false, const Bytes& prefix = {},
                const std::string& comment = "") {
  Bytes out = prefix;
  std::vector<uint64_t> offsets;
  for (const auto& e : entries) {
    // Offsets count from the archive's own start, not from the start of the bytes. With a prefix
    // of 1000 bytes, every recorded offset is 1000 less than the real position, and the reader has
    // to find that shift itself.
    offsets.push_back(out.size() - prefix.size());
    le(out, 0x04034b50, 4);
    le(out, 10, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 4), le(out, 0, 4), le(out, 0, 4), le(out, 0, 4);
    le(out, e.name.size(), 2), le(out, 0, 2);
    out.insert(out.end(), e.name.begin(), e.name.end());
  }
  const uint64_t directoryAt = out.size() - prefix.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    le(out, 0x02014b50, 4);
    // The high byte names the system that made the entry (3 is Unix), which tells a reader whether
    // the upper half of the external attributes is a Unix mode.
    le(out, e.unixMode ? 0x031e : 0x0014, 2);  // made by: Unix 3.0, or MS-DOS
    le(out, 10, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 4), le(out, 0, 4), le(out, 0, 4), le(out, 0, 4);
    le(out, e.name.size(), 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2);
    // The mode sits in the upper 16 bits: 0120777 is 0xA1FF, stored as 0xA1FF0000, and its file
    // type bits mark a symbolic link.
    le(out, uint64_t(e.unixMode) << 16, 4);
    le(out, offsets[i], 4);
    out.insert(out.end(), e.name.begin(), e.name.end());
  }
  const uint64_t directorySize = out.size() - prefix.size() - directoryAt;
  if (zip64) {
    const uint64_t recordAt = out.size() - prefix.size();
    // The size field leaves out the signature and itself: 56 bytes in all, less 12, gives 44.
    le(out, 0x06064b50, 4), le(out, 44, 8), le(out, 45, 2), le(out, 45, 2), le(out, 0, 4), le(out, 0, 4);
    le(out, entries.size(), 8), le(out, entries.size(), 8), le(out, directorySize, 8), le(out, directoryAt, 8);
    le(out, 0x07064b50, 4), le(out, 0, 4), le(out, recordAt, 8), le(out, 1, 4);
  }
  le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2);
  // All ones in these fields send the reader to the ZIP64 record for the real values.
  le(out, zip64 ? 0xFFFF : entries.size(), 2), le(out, zip64 ? 0xFFFF : entries.size(), 2);
  le(out, zip64 ? 0xFFFFFFFF : directorySize, 4), le(out, zip64 ? 0xFFFFFFFF : directoryAt, 4);
  le(out, comment.size(), 2);
  out.insert(out.end(), comment.begin(), comment.end());
  return out;
}

const std::vector<Entry> kTree = {{"tree/", 040755}, {"tree/a.txt", 0100644}, {"tree/l", 0120777}, {"dos.txt", 0}};
// The vectors are compared whole, so the order must match kTree.
const std::vector<ZipMember> kTreeMembers = {
    {"tree/", false}, {"tree/a.txt", false}, {"tree/l", true}, {"dos.txt", false}};

TEST(ZipMemberList, ReadsNamesAndLinksInEveryFraming) {
  const struct {
    const char* what;
    Bytes archive;
  } cases[] = {
      {"plain", archiveOf(kTree)},
      {"ZIP64 end records", archiveOf(kTree, true)},
      {"a program before the archive", archiveOf(kTree, false, Bytes(1000, 0x90))},
      {"an archive comment holding an end signature", archiveOf(kTree, false, {}, "PK\x05\x06 in the comment")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto members = macfs::zipMembersOfBytes(c.archive);
    ASSERT_TRUE(members);
    EXPECT_EQ(*members, kTreeMembers);
  }
  // A lone end record is a valid archive, so the result is an empty list and not a failure.
  auto empty = macfs::zipMembersOfBytes(archiveOf({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ZipMemberList, DamagedOrForeignBytesHaveNoList) {
  const Bytes whole = archiveOf(kTree);
  Bytes badSignature = whole, longName = whole, shortCount = whole;
  // The end record is the last 22 bytes because this archive has no comment, and the directory's
  // offset is at byte 16 of it.
  const size_t directoryAt = macfs::BoundedBytes(whole).le32(whole.size() - 22 + 16).value();
  badSignature[directoryAt] = 'X';
  // Raises the low byte of the name length from 5 to 255, while the whole directory is only 212
  // bytes.
  longName[directoryAt + 28] = 0xFF;  // the first name runs past the directory
  shortCount[whole.size() - 22 + 10] = 9;  // more members than the directory holds
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"nothing", {}},
      {"text", Bytes(100, 'a')},
      {"a cut archive", Bytes(whole.begin(), whole.end() - 5)},
      {"a directory entry without its signature", badSignature},
      {"a name longer than the directory", longName},
      {"a count beyond the directory", shortCount},
      {"a ZIP64 end without its records", [] {
         Bytes b = archiveOf(kTree, true);
         // Cuts out the 56-byte record and its 20-byte locator but keeps the end record, whose
         // all-ones fields now lead nowhere.
         b.erase(b.end() - 22 - 20 - 56, b.end() - 22);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(macfs::zipMembersOfBytes(c.bytes));
  }
  // Four members against a limit of three: the list is refused whole, not shortened.
  macfs::ZipListLimits few;
  few.maxMembers = 3;
  EXPECT_FALSE(macfs::zipMembersOfBytes(whole, few));
}

TEST(ZipMemberNames, ComponentsAsUnzipSeparatesThem) {
  using V = std::optional<std::vector<std::string>>;
  const struct {
    std::string name;
    V parts;
  } cases[] = {
      {"a/b/c", V({"a", "b", "c"})},  {"a\\b", V({"a", "b"})},     {"./a//b/", V({"a", "b"})},
      {"a/../b", std::nullopt},       {"..", std::nullopt},         {"a\\..\\b", std::nullopt},
      {"/etc/passwd", std::nullopt},  {"\\x", std::nullopt},        {"", std::nullopt},
      {std::string("a\0b", 3), std::nullopt}, {"..a/b..", V({"..a", "b.."})},
  };
  for (const auto& c : cases) EXPECT_EQ(ops::zipMemberComponents(c.name), c.parts) << c.name;
}

TEST(ZipMemberNames, NothingMayLandBeneathALink) {
  test::MemoryStore store;
  store.add("/d", macfs::ItemKind::Directory).addLink("/d/planted", "/etc");
  store.add("/d/real", macfs::ItemKind::Directory);
  const struct {
    const char* what;
    std::vector<ZipMember> members;
    bool allowed;
  } cases[] = {
      {"a tree", {{"t/", false}, {"t/x", false}, {"t/l", true}, {"real/y", false}}, true},
      {"a link member alone", {{"ln", true}}, true},
      {"beneath a link member", {{"ln", true}, {"ln/x", false}}, false},
      {"beneath a link member listed later", {{"ln/x/y", false}, {"./ln", true}}, false},
      {"beneath a link in the folder", {{"planted/x", false}}, false},
      {"the link in the folder itself replaced", {{"planted", false}}, true},
      {"a parent component", {{"a", false}, {"../a", false}}, false},
  };
  const auto folder = store.holdFolder("/d");
  ASSERT_TRUE(folder);
  for (const auto& c : cases) EXPECT_EQ(ops::zipMembersStayInside(store, c.members, folder->get()), c.allowed) << c.what;
}

}  // namespace
