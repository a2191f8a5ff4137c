// labels: unit
// What a file attribute record derives from its fields alone: the masked comparison of
// consolidated attributes, flag names, permission strings, digests (against Python's
// hashlib), type rules and sizes.
#include <gtest/gtest.h>

#include <cstring>

#include "pane/model/file_attribute_codes.h"
#include "pane/model/file_attribute_info.h"
#include "support/command_output.h"

using namespace ha;

namespace {

// Packs four characters into one number, the first in the top byte: code("TEXT") is 0x54455854.
// The parameter takes an array of exactly five chars, so a literal of another length does not
// compile, and the casts through uint8_t keep a char above 0x7F from spreading its sign into the
// higher bytes.
constexpr uint32_t code(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

// Lays the two codes into finderInfo in host byte order, the type in bytes 0 to 3 and the creator
// in bytes 4 to 7. The BSD file type is left as the record starts out, so a test whose answer
// depends on it has to set it as well.
FileAttributeInfo withFinder(uint32_t type, uint32_t creator, uint16_t nodeFlags = 0) {
  FileAttributeInfo r;
  std::memcpy(r.catalog.finderInfo, &type, 4);
  std::memcpy(r.catalog.finderInfo + 4, &creator, 4);
  r.catalog.nodeFlags = nodeFlags;
  return r;
}

// Each row changes one copy of the same base and names the difference bits it expects back. A row
// that changes something and still expects 0 shows that the change is masked out or does not
// count.
TEST(ConsolidatedAttributes, MaskedComparisonTable) {
  // The permissions word holds two things: the user access digits from bit 16 up (0x070000) and
  // the ordinary mode with its file type below (0100644). Rows further down flip each part
  // separately.
  const ConsolidatedAttributes base{code("TEXT"), code("ttxt"), 501, 20, 0x070000 | 0100644, 0x0100, 0};
  struct Case {
    const char* what;
    // Lambdas without captures convert to a plain function pointer, so a row must not capture
    // anything.
    void (*change)(ConsolidatedAttributes&);
    // Uses the same bits as the result: the owner is 0x008, so 0x7F7, which is 0x7FF without that
    // bit, hides a changed owner.
    uint32_t mask;
    uint32_t expected;
  };
  const Case cases[] = {
      {"nothing differs", [](ConsolidatedAttributes&) {}, 0x7FF, 0},
      {"mask 0 hides everything", [](ConsolidatedAttributes& c) { c.userID = 0; }, 0, 0},
      {"Finder flag 0x0040 is ignored", [](ConsolidatedAttributes& c) { c.finderFlags |= 0x0040; }, 0x7FF, 0},
      {"Finder flag 0x4000 counts", [](ConsolidatedAttributes& c) { c.finderFlags |= 0x4000; }, 0x7FF, 0x001},
      {"type 0 against ????", [](ConsolidatedAttributes& c) { c.type = 0; }, 0x7FF, 0x002},
      {"creator differs", [](ConsolidatedAttributes& c) { c.creator = code("R*ch"); }, 0x7FF, 0x004},
      {"owner", [](ConsolidatedAttributes& c) { c.userID = 0; }, 0x7FF, 0x008},
      {"owner not selected", [](ConsolidatedAttributes& c) { c.userID = 0; }, 0x7F7, 0},
      {"group", [](ConsolidatedAttributes& c) { c.groupID = 0; }, 0x7FF, 0x010},
      {"lock", [](ConsolidatedAttributes& c) { c.attributes |= kConsolidatedLocked; }, 0x7FF, 0x080},
      {"mode bits", [](ConsolidatedAttributes& c) { c.permissions ^= 0022; }, 0x7FF, 0x100},
      {"user access only", [](ConsolidatedAttributes& c) { c.permissions ^= 0x010000; }, 0x7FF, 0},
      {"file type bits only", [](ConsolidatedAttributes& c) { c.permissions ^= 0x4000; }, 0x7FF, 0},
      {"BSD system immutable", [](ConsolidatedAttributes& c) { c.attributes |= 0x2000; }, 0x7FF, 0x200},
      {"package bit is below 0xFFF0", [](ConsolidatedAttributes& c) { c.attributes |= kConsolidatedPackage; }, 0x7FF, 0},
      {"bits 0x20, 0x40, 0x400 select nothing", [](ConsolidatedAttributes& c) { c.userID = 0; }, 0x460, 0},
      {"several at once",
       [](ConsolidatedAttributes& c) {
         // Three differences add up in one result: group 0x010, mode 0x100 and the no-unlink flag
         // 0x200 make 0x310.
         c.groupID = 0;
         c.permissions ^= 1;
         c.attributes |= kConsolidatedNoUnlink;
       },
       0x7FF, 0x310},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, so that one row's change never reaches the next.
    ConsolidatedAttributes other = base;
    c.change(other);
    EXPECT_EQ(FileAttributeInfo::compareConsolidatedAttribs(&base, &other, c.mask), c.expected) << c.what;
    // The same pair the other way round: the answer must not depend on which side holds the
    // change.
    EXPECT_EQ(FileAttributeInfo::compareConsolidatedAttribs(&other, &base, c.mask), c.expected) << c.what;
  }
  // Types 0 and ???? are equal; 0 and fold are not. A missing side is all zeros.
  ConsolidatedAttributes unknown = base, zero = base, folder = base;
  unknown.type = code("????");
  zero.type = 0;
  folder.type = code("fold");
  EXPECT_EQ(FileAttributeInfo::compareConsolidatedAttribs(&unknown, &zero), 0u);
  EXPECT_EQ(FileAttributeInfo::compareConsolidatedAttribs(&folder, &zero), 0x002u);
  EXPECT_EQ(FileAttributeInfo::compareConsolidatedAttribs(nullptr, nullptr), 0u);
  // Against all zeros the base differs in type 0x002, creator 0x004, owner 0x008, group 0x010 and
  // mode 0x100, together 0x11E. Its attributes are already 0, so no lock or flag bit joins them.
  EXPECT_EQ(FileAttributeInfo::compareConsolidatedAttribs(&base, nullptr), 0x11Eu);  // Finder flag 0x0100 is outside 0xFE3E
}

// The record's own summary and its way back: every BSD flag the summary carries survives,
// the others (hidden among them) do not.
TEST(ConsolidatedAttributes, CarryTheFlagsTheyNameAndNoOthers) {
  // Node flag 0x0001 is the lock, which the summary has to carry next to the BSD flags.
  FileAttributeInfo r = withFinder(code("TEXT"), code("ttxt"), 0x0001);
  r.setFileFinderFlags(0x0400);
  r.catalog.permissions.userID = 501;
  r.catalog.permissions.groupID = 20;
  r.setFilePosixPermissions(0x030000 | 0100640);
  // Thirteen flags go in. Only 0x8000 has no place in the summary; the other twelve fill the
  // twelve bits of 0xFFF0 expected below, and the lock is the lowest bit.
  r.bsdFlags = 0x1 | 0x2 | 0x4 | 0x8 | 0x10000 | 0x20000 | 0x40000 | 0x80000 | 0x100000 | 0x800000 | 0x80 | 0x40 |
               0x8000;
  const ConsolidatedAttributes c = r.consolidatedAttribs();
  EXPECT_EQ(c.type, code("TEXT"));
  EXPECT_EQ(c.creator, code("ttxt"));
  EXPECT_EQ(c.permissions, 0x030000u | 0100640u);
  EXPECT_EQ(c.finderFlags, 0x0400);
  EXPECT_EQ(c.attributes, 0xFFF1);  // locked, the four carried flags, user and system flags

  FileAttributeInfo back;
  back.setConsolidatedAttributes(c);
  EXPECT_EQ(back.bsdFlags, r.bsdFlags & ~0x8000u);
  EXPECT_TRUE(back.fileIsLocked());
  EXPECT_EQ(back.catalog.permissions.userID, 501u);
  // The summary has no field of its own for the file type; its permissions hold the type bits
  // 0100000, and Regular has to come back out of the summary.
  EXPECT_EQ(back.bsdFileType(), BSDFileType::Regular);
  EXPECT_EQ(FileAttributeInfo::compareConsolidatedAttribs(&c, &c), 0u);
  // Summarising the rebuilt record must give an equal summary, so going there and back loses
  // nothing the comparison looks at.
  ConsolidatedAttributes again = back.consolidatedAttribs();
  EXPECT_EQ(FileAttributeInfo::compareConsolidatedAttribs(&c, &again), 0u);
}

TEST(FileAttributeText, FlagNamesAndPermissionStrings) {
  struct FlagCase {
    uint32_t flags;
    // No value means that there is no text at all, which is not the same as an empty string.
    std::optional<std::string> names;
  };
  // The names come in a fixed order, not by rising bit value: hidden (0x8000) stands before
  // tracked (0x40). A flag without a name adds nothing, so alone it gives no text.
  const FlagCase flagCases[] = {
      {0, std::nullopt},
      {0x1, "nodump"},
      {0x8000 | 0x2, "uchg,hidden"},
      {0x800000 | 0x100000 | 0x80000 | 0x40000 | 0x20000 | 0x10000 | 0x80 | 0x40 | 0x8 | 0x4 | 0x2 | 0x1 | 0x8000,
       "nodump,uchg,uappnd,hidden,tracked,datavault,opaque,arch,schg,sappnd,restricted,nounlink,firmlink"},
      {0x200000, std::nullopt},  // a flag without a name
  };
  for (const auto& c : flagCases) {
    FileAttributeInfo r;
    r.bsdFlags = c.flags;
    EXPECT_EQ(r.fileBSDFlagsAsString(), c.names) << std::hex << c.flags;
  }
  struct ModeCase {
    uint16_t mode;
    const char* text;
  };
  // The set-ID bits share the execute column: 04755 shows s because the owner may execute, 04644
  // shows S because the owner may not. The sticky bit of 01777 and the file type bits of 0100644
  // leave no trace in the text.
  const ModeCase modeCases[] = {
      {0100644, "rw- r-- r--"}, {040755, "rwx r-x r-x"}, {0, "--- --- ---"},     {04755, "rws r-x r-x"},
      {04644, "rwS r-- r--"},   {02750, "rwx r-s ---"},  {02740, "rwx r-S ---"}, {01777, "rwx rwx rwx"},
  };
  for (const auto& c : modeCases) {
    FileAttributeInfo r;
    r.catalog.permissions.mode = c.mode;
    EXPECT_EQ(r.filePermissionsString(), c.text) << std::oct << c.mode;
  }
}

// Comment and ACL digests: the text itself up to 20 bytes, else its SHA-1 (hashlib's).
TEST(FileAttributeText, DigestsAreTheTextUpTo20BytesElseItsSHA1) {
  // The two lengths sit on either side of the limit: 20 bytes come back as they are, 21 are
  // hashed.
  const std::string twenty = "exactly twenty bytes", twentyOne = "exactly twenty-1 byte";
  ASSERT_EQ(twenty.size(), 20u);
  ASSERT_EQ(twentyOne.size(), 21u);
  EXPECT_EQ(fileattr::textDigest(twenty), Bytes(twenty.begin(), twenty.end()));
  // The long text ends in a two-byte UTF-8 character, which makes 1002 bytes and checks that bytes
  // are hashed, not characters.
  for (const std::string& text : {twentyOne, std::string(1000, 'k') + "\xC3\xA9"}) {
    Bytes digest = fileattr::textDigest(text);
    ASSERT_EQ(digest.size(), 20u);
    std::string hexText;
    // The text crosses the shell as hex digits, so no byte of it needs quoting. Reading it as
    // uint8_t matters for 0xC3: as a negative char it would index outside the digit string.
    for (uint8_t b : text) hexText += "0123456789abcdef"[b >> 4], hexText += "0123456789abcdef"[b & 15];
    std::string expected = test::commandOutput(std::string(HA_PYTHON) +
                                               " -c 'import hashlib,sys; print(hashlib.sha1(bytes.fromhex(sys.argv[1])).hexdigest())' " +
                                               hexText);
    std::string got;
    for (uint8_t b : digest) got += "0123456789abcdef"[b >> 4], got += "0123456789abcdef"[b & 15];
    // Python's print ends its line with a newline, and the captured output still has it.
    EXPECT_EQ(got + "\n", expected);
  }
  // Both missing: equal; one missing: not.
  EXPECT_TRUE(FileAttributeInfo::compareDigestValue(std::nullopt, std::nullopt));
  EXPECT_FALSE(FileAttributeInfo::compareDigestValue(Bytes{1}, std::nullopt));
  EXPECT_TRUE(FileAttributeInfo::compareDigestValue(Bytes{1}, Bytes{1}));
}

TEST(FileAttributeRules, TypesOfFoldersMountsAndLinks) {
  // No BSD file type is set, so the mount point has to be known as a directory from its Finder
  // codes and node flag 0x0010.
  FileAttributeInfo mount = withFinder(code("lcmt"), code("rhap"), 0x0010);
  // Marking it as a package must have no effect: a mount point stays a plain directory.
  mount.setFileIsPackage(true);
  EXPECT_TRUE(mount.fileIsDirectory());
  EXPECT_FALSE(mount.fileIsPackage());
  EXPECT_FALSE(mount.fileIsAlias());
  EXPECT_FALSE(mount.fileIsSymLink());
  EXPECT_EQ(mount.fileHFSTypeStr(), "lcmt");

  FileAttributeInfo folder = withFinder(0, 0);
  folder.setBSDFileType(BSDFileType::Directory);
  EXPECT_EQ(folder.fileHFSTypeStr(), "fold");
  EXPECT_EQ(folder.fileHFSCreatorStr(), "????");
  folder.catalog.dataLogicalSize = 4096;
  folder.catalog.rsrcLogicalSize = 10;
  EXPECT_EQ(folder.fileSize(), 0u);  // a plain folder, whatever its stored sizes
  EXPECT_EQ(folder.fileSizeDirect(), 0u);
  // Being treated as a folder outranks the package mark set right after it.
  folder.setTreatAsFolder(true);
  folder.setFileIsPackage(true);
  EXPECT_FALSE(folder.fileIsPackage());

  // The test never sets Finder flag 0x8000 by hand, so the record has to supply it for a link.
  FileAttributeInfo link = withFinder(code("slnk"), code("rhap"));
  link.setBSDFileType(BSDFileType::SymbolicLink);
  link.setFileIsSymLink(true);
  EXPECT_TRUE(link.fileIsSymLink());
  EXPECT_FALSE(link.fileIsDirectory());
  EXPECT_EQ(link.fileFinderFlags() & 0x8000, 0x8000);
  EXPECT_EQ(link.fileTypeFromState(), "NSFileTypeSymbolicLink");

  // A stale link type on an item that is no link is dropped from the summary.
  FileAttributeInfo stale = withFinder(code("slnk"), code("rhap"));
  // Codes and flag all claim a link while the BSD type says Regular. The BSD type wins, and the
  // summary clears type, creator and flag together.
  stale.setFileFinderFlags(0x8000);
  stale.setBSDFileType(BSDFileType::Regular);
  auto c = stale.consolidatedAttribs();
  EXPECT_EQ(c.type, 0u);
  EXPECT_EQ(c.creator, 0u);
  EXPECT_EQ(c.finderFlags & 0x8000, 0);
}

TEST(FileAttributeRules, DatesLabelsAndPaths) {
  FileAttributeInfo r;
  r.setFileCreationDate(1000.0);
  r.setFileModificationDate(2000.0);
  r.setFileAttributesDate(3000.0);
  // Passing no value clears a date that was set before.
  r.setFileAttributesDate(std::nullopt);
  EXPECT_EQ(r.fileCreationDate(), 1000.0);
  EXPECT_EQ(r.fileModificationDateDirect(), 2000.0);
  EXPECT_FALSE(r.fileAttributesDate());

  const std::pair<int, std::optional<RGBAColor>> labels[] = {
      {0, std::nullopt}, {1, RGBAColor{0.71, 0.71, 0.71, 1.0}}, {4, RGBAColor{0.388, 0.686, 0.988, 1.0}},
      {7, RGBAColor{0.988, 0.733, 0.396, 1.0}}};
  for (const auto& [label, color] : labels) {
    // The label number sits in bits 1 to 3 of the Finder flags: label 4 gives 0x0008, and with
    // 0x4000 added 0x4008. The extra flag shows that the other bits do not disturb the lookup.
    r.setFileFinderFlags(uint16_t(label << 1 | 0x4000));
    EXPECT_EQ(r.fileLabelColor(), color) << label;
  }

  r.setFileFullPath("/Volumes/Data/Projects/a.txt");
  EXPECT_EQ(r.parentPath, "/Volumes/Data/Projects");
  EXPECT_EQ(r.name, "a.txt");
  // Only the leading part of the parent path is exchanged; "/Projects" and the name stay.
  r.replaceParentPathRoot("/Volumes/Data", "/media/backup");
  EXPECT_EQ(r.fileFullPath(), "/media/backup/Projects/a.txt");
  // A root that the parent path does not start with leaves the record alone.
  r.replaceParentPathRoot("/elsewhere", "/x");
  EXPECT_EQ(r.fileFullPath(), "/media/backup/Projects/a.txt");
  r.name = ".hidden";
  // The label loop left 0x4000 set. Clearing it makes the leading dot the only reason to be
  // invisible.
  r.setFileFinderFlags(0);
  EXPECT_TRUE(r.isInvisible());
}

// Without an item to ask (a record read from an archive has no parent path), the kind
// comes from the record alone.
TEST(FileAttributeText, KindsWithoutAnItem) {
  FileAttributeInfo folder = withFinder(0, 0);
  folder.setBSDFileType(BSDFileType::Directory);
  FileAttributeInfo resolvedFolder = withFinder(0, 0);
  resolvedFolder.setBSDFileType(BSDFileType::Directory);
  // The same folder reached through an alias: only this mark turns "Folder" into "Alias to
  // Folder".
  resolvedFolder.setFileIsResolved(true);
  FileAttributeInfo link = withFinder(code("slnk"), code("rhap"));
  link.setBSDFileType(BSDFileType::SymbolicLink);
  FileAttributeInfo alias = withFinder(code("fdrp"), code("MACS"));
  // Flag 0x8000 without the link type means an alias, while the record above with type slnk is a
  // symbolic link.
  alias.setFileFinderFlags(0x8000);
  FileAttributeInfo plain = withFinder(code("TEXT"), code("ttxt"));
  EXPECT_EQ(folder.fileKind(), "Folder");
  EXPECT_EQ(resolvedFolder.fileKind(), "Alias to Folder");
  EXPECT_EQ(link.fileKind(), "Symbolic link");
  EXPECT_EQ(alias.fileKind(), "Alias");
  EXPECT_EQ(plain.fileKind(), "Unknown");
  // A zero type on something that is not a folder reads "(none)", where a folder would read
  // "fold".
  EXPECT_EQ(withFinder(0, 0).fileHFSTypeStr(), "(none)");
}

}  // namespace
