// labels: unit parser
// The alias-record formats against hand-built fixtures: bookmark data in both framings,
// a resource fork holding a classic alias record, and the agent's own records. Every
// truncation and a table of corrupted fields must be refused, never read past.
#include <gtest/gtest.h>

#include "filemanager/macfs/agent_alias.h"
#include "filemanager/macfs/bookmark_data.h"
#include "filemanager/macfs/classic_alias.h"
#include "filemanager/macfs/resource_map.h"
#include "support/hex_fixture.h"

namespace {

using namespace ha::macfs;
using ha::Bytes;
using ha::FourCC;
using ha::test::hexFixture;

// Writes the lowest byte first: 0x0201 becomes 01 02 00 00. Nothing checks the range, so at + 4
// must not exceed the size.
void putLE(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// One byte of a fixture changed, and why the result must be refused.
struct ByteEdit {
  const char* what;
  size_t at;
  uint8_t value;
};

// Folds a missing resource and a damaged map into one empty result; tests that must tell them
// apart call findResource() directly.
std::optional<Bytes> alisOf(const Bytes& fork) {
  auto found = findResource(fork, FourCC("alis"), 0);
  if (auto* bytes = std::get_if<Bytes>(&found)) return *bytes;
  return std::nullopt;
}

TEST(BookmarkData, BothFramingsOfTheHandBuiltBookmarkNameTheFolderAndItsVolume) {
  // The same bookmark in two framings has to give the same answers, so the checks are shared and
  // name the fixture that failed.
  for (const char* name : {"aliases/bookmark-file.hex", "aliases/bookmark-data.hex"}) {
    auto target = parseBookmark(hexFixture(name));
    ASSERT_TRUE(target) << name;
    EXPECT_EQ(target->path(), "/usr") << name;
    EXPECT_EQ(target->volumePath, "/") << name;
    EXPECT_EQ(target->volumeName, "Macintosh HD") << name;
    EXPECT_EQ(target->isFolder, true) << name;
    EXPECT_FALSE(target->creationOptions) << name;
  }
}

TEST(BookmarkData, TheWriterGivesTheHandBuiltBytesAndReadsItsOwnBack) {
  BookmarkTarget target{{"usr"}, "/", "Macintosh HD", true, std::nullopt};
  // Comparing with bytes built by hand catches an error that writer and reader share, which the
  // round trip below would let through.
  EXPECT_EQ(makeBookmarkFile(target), hexFixture("aliases/bookmark-file.hex"));

  // The "." component is dropped when the path is split, so the path read back is /srv/a
  // b/report.txt.
  BookmarkTarget file{pathComponents("/srv/a b/./report.txt"), "/srv", "srv", false, 0x600u};
  auto back = parseBookmark(makeBookmarkFile(file));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path(), "/srv/a b/report.txt");
  EXPECT_EQ(back->isFolder, false);
  EXPECT_EQ(back->creationOptions, 0x600u);
  // A target without components stands for the root folder.
  EXPECT_EQ(parseBookmark(makeBookmarkFile(BookmarkTarget{}))->path(), "/");
}

TEST(BookmarkData, EveryTruncationIsRefused) {
  const Bytes whole = hexFixture("aliases/bookmark-data.hex");
  // Runs from zero bytes to one short of the whole, the full length being the one that must be
  // accepted.
  for (size_t n = 0; n < whole.size(); ++n)
    EXPECT_FALSE(parseBookmark(Bytes(whole.begin(), whole.begin() + n))) << n << " bytes";
}

TEST(BookmarkData, CorruptedOffsetsCountsAndNamesAreRefused) {
  // Offsets of the data-framing fixture: section at 48, table at 48 + 0x5c.
  constexpr size_t kSection = 48, kTable = kSection + 0x5c;
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"first table beyond the end", kSection, 0x7FFFFFF0},
      {"a table that is its own next", kTable + 12, 0x5c},
      {"a count far beyond the table", kTable + 16, 0x40000000},
      {"table magic", kTable + 4, 0},
      {"path record offset beyond the end", kTable + 20 + 4, 0xFFFFFFF0},
      {"path array element beyond the end", kSection + 0x18, 0x7FFFFFFF},
      {"a component record that is no text", kSection + 0x08, 0x0201},
      {"a record length past the end", kSection + 0x04, 0xFFFFFFFF},
      {"header size larger than the total", 12, 0x1000},
      {"total larger than the bytes", 4, 0x10000},
  };
  const Bytes whole = hexFixture("aliases/bookmark-data.hex");
  // The unchanged fixture must parse, so that each refusal below comes from its own single edit.
  // Every case therefore starts from a fresh copy.
  ASSERT_TRUE(parseBookmark(whole));
  for (const auto& c : cases) {
    Bytes b = whole;
    putLE(b, c.at, c.value);
    EXPECT_FALSE(parseBookmark(b)) << c.what;
  }
  Bytes slash = whole;
  slash[kSection + 0x0c] = '/';  // "us/": a component cannot hold a separator
  EXPECT_FALSE(parseBookmark(slash));
}

TEST(ClassicAlias, TheHandBuiltForkHoldsAVersionTwoRecordOfTheTarget) {
  auto record = alisOf(hexFixture("aliases/classic-alias-fork.hex"));
  ASSERT_TRUE(record);
  // The exact size shows that the lookup returned the record's bytes alone, without the length
  // stored before them in the fork.
  ASSERT_EQ(record->size(), 192u);
  auto alias = parseClassicAlias(*record);
  ASSERT_TRUE(alias);
  EXPECT_FALSE(alias->isFolder);
  EXPECT_EQ(alias->volumeName, "Gone");
  EXPECT_EQ(alias->targetName, "target.txt");
  EXPECT_EQ(alias->absolutePath(), "/Volumes/Gone/docs/target.txt");
  EXPECT_EQ(alias->levelsFrom, 1);
  EXPECT_EQ(alias->levelsTo, 2);
}

TEST(ClassicAlias, LookupsTellAMissingResourceFromADamagedMap) {
  const Bytes fork = hexFixture("aliases/classic-alias-fork.hex");
  // The map is sound here and merely lacks that id or that type, which must not be reported as
  // damage.
  EXPECT_TRUE(std::holds_alternative<ResourceMissing>(findResource(fork, FourCC("alis"), 1)));
  EXPECT_TRUE(std::holds_alternative<ResourceMissing>(findResource(fork, FourCC("icns"), 0)));
  // For a shortened fork either failure answer will do; only handing out bytes is wrong.
  for (size_t n = 0; n < fork.size(); ++n) {
    auto found = findResource(Bytes(fork.begin(), fork.begin() + n), FourCC("alis"), 0);
    EXPECT_FALSE(std::holds_alternative<Bytes>(found)) << n << " bytes";
  }
  // The map starts at 452 and its fields are big-endian, so each edit hits a high byte. Byte 5
  // belongs to the map offset: 0x000001C4 becomes 0x00FF01C4, or 16712132, far past the end. The
  // type list begins 28 bytes into the map and its first reference entry at 38, where byte 5 is
  // the top of the three-byte data offset.
  const ByteEdit damaged[] = {
      {"map offset beyond the fork", 5, 0xFF},
      {"type list offset beyond the map", 452 + 24, 0x7F},
      {"reference list beyond the map", 452 + 28 + 8, 0x7F},
      {"resource data beyond the data area", 452 + 38 + 5, 0x7F},
  };
  for (const auto& c : damaged) {
    Bytes b = fork;
    b[c.at] = c.value;
    EXPECT_TRUE(std::holds_alternative<ResourceMapDamaged>(findResource(b, FourCC("alis"), 0))) << c.what;
  }
}

TEST(ClassicAlias, RecordsThatLeaveTheirBoundsAreRefused) {
  const Bytes record = *alisOf(hexFixture("aliases/classic-alias-fork.hex"));
  for (size_t n = 0; n < record.size(); ++n)
    EXPECT_FALSE(parseClassicAlias(Bytes(record.begin(), record.begin() + n))) << n << " bytes";
  // Byte 7 is the low half of the version and byte 10 the length of the volume name. A tagged
  // entry starts at 150 with two bytes of tag and two of length, so 0x7F at 152 claims at least
  // 32512 bytes in a record of 192. Its text starts at 154, which puts the NUL in the fourth
  // character.
  const ByteEdit cases[] = {
      {"version 3", 7, 3},
      {"a tag longer than the record", 150 + 2, 0x7F},
      {"a volume name longer than its field", 10, 40},
      {"a POSIX path holding NUL", 150 + 4 + 3, 0},
  };
  for (const auto& c : cases) {
    Bytes b = record;
    b[c.at] = c.value;
    EXPECT_FALSE(parseClassicAlias(b)) << c.what;
  }
}

TEST(AgentAlias, RecordsRoundTripAndAnyChangedByteIsRefused) {
  AgentAlias a;
  a.kind = AgentAliasKind::Bookmark;
  a.isFolder = true;
  a.target.bytes[0] = 7;
  a.origin = ItemRef{};
  a.origin->bytes[79] = 9;
  a.volumeMountPoint = "/srv";
  a.absolutePath = "/srv/data/folder";
  a.relativePath = "folder";
  auto bytes = encodeAgentAlias(a);
  ASSERT_TRUE(bytes);
  auto back = decodeAgentAlias(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, a.kind);
  EXPECT_TRUE(back->isFolder);
  EXPECT_EQ(back->target, a.target);
  EXPECT_EQ(back->origin, a.origin);
  EXPECT_EQ(back->volumeMountPoint, a.volumeMountPoint);
  EXPECT_EQ(back->absolutePath, a.absolutePath);
  EXPECT_EQ(back->relativePath, a.relativePath);
  // Flipping one bit in every position reaches the path texts too, where the changed letter would
  // still be a valid name. Checking field bounds alone would miss that, so the decoder has to
  // verify the content as a whole.
  for (size_t i = 0; i < bytes->size(); ++i) {
    Bytes changed = *bytes;
    changed[i] ^= 0x01;
    EXPECT_FALSE(decodeAgentAlias(changed)) << "byte " << i;
  }
  for (size_t n = 0; n < bytes->size(); ++n)
    EXPECT_FALSE(decodeAgentAlias(Bytes(bytes->begin(), bytes->begin() + n))) << n << " bytes";
  // An absent origin must come back absent and not as an ItemRef filled with zeros.
  a.origin.reset();
  EXPECT_FALSE(decodeAgentAlias(*encodeAgentAlias(a))->origin);
  // 65536 characters are one more than 16 bits can count. The encoder must give no record at all
  // instead of a shortened path that would name another item.
  a.absolutePath = std::string(0x10000, 'a');
  EXPECT_FALSE(encodeAgentAlias(a));
}

}  // namespace
