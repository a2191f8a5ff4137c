// The record's summaries: the consolidated attributes and their masked comparison, the
// BSD flag names, the permission string and the label colour.
#include <cstring>

#include "pane/model/file_attribute_codes.h"
#include "pane/model/file_attribute_info.h"

using namespace ha;
using namespace ha::fileattr;

namespace {

// BSD flags carried one to one in the attribute bits.
struct FlagBit {
  uint32_t bsd;
  uint16_t attribute;
};
// Read in both directions, by consolidatedAttribs and setConsolidatedAttributes, so a row added
// here is carried both ways. Its attribute bit must lie below bit 8, because bits 8 to 15 hold the
// two packed flag groups.
constexpr FlagBit kCarriedFlags[] = {
    {0x100000, kConsolidatedNoUnlink}, {0x800000, kConsolidatedFirmlink}, {0x80, kConsolidatedDataVault},
    {0x40, kConsolidatedTracked},
};

struct FlagName {
  const char* name;
  uint32_t bit;
};
// The order of the rows is the order of the names in fileBSDFlagsAsString.
constexpr FlagName kFlagNames[] = {
    {"nodump", 0x1},      {"uchg", 0x2},       {"uappnd", 0x4},     {"hidden", 0x8000},
    {"tracked", 0x40},    {"datavault", 0x80}, {"opaque", 0x8},     {"arch", 0x10000},
    {"schg", 0x20000},    {"sappnd", 0x40000}, {"restricted", 0x80000}, {"nounlink", 0x100000},
    {"firmlink", 0x800000},
};

// Indexed by label number. Entry 0 only keeps the numbering, since fileLabelColor returns before
// using it.
constexpr RGBAColor kLabelColors[8] = {
    {0, 0, 0, 0},
    {0.71, 0.71, 0.71, 1.0},
    {0.733, 0.871, 0.376, 1.0},
    {0.804, 0.612, 0.863, 1.0},
    {0.388, 0.686, 0.988, 1.0},
    {0.949, 0.886, 0.392, 1.0},
    {1.0, 0.514, 0.478, 1.0},
    {0.988, 0.733, 0.396, 1.0},
};

// Zero and kUnknownCode both count as blank, so a code that was never set equals an unknown one. A
// blank against a real code still differs.
bool codesDiffer(uint32_t a, uint32_t b) {
  if (a == b) return false;
  const bool aBlank = a == 0 || a == kUnknownCode, bBlank = b == 0 || b == kUnknownCode;
  return !(aBlank && bBlank);
}

}  // namespace

ConsolidatedAttributes FileAttributeInfo::consolidatedAttribs() const {
  // A link's Finder type left from an item that is no link any more does not count.
  const bool staleLink = !stateBit(kSymLink) && hostWord(catalog.finderInfo) == kLinkType;
  ConsolidatedAttributes c{};
  c.type = staleLink ? 0 : hostWord(catalog.finderInfo);
  c.creator = staleLink ? 0 : hostWord(catalog.finderInfo + 4);
  c.userID = catalog.permissions.userID;
  c.groupID = catalog.permissions.groupID;
  c.permissions = filePosixPermissions();
  c.finderFlags = staleLink ? uint16_t(fileFinderFlags() & ~kFinderAlias) : fileFinderFlags();
  uint16_t a = 0;
  if (catalog.nodeFlags & kNodeLocked) a |= kConsolidatedLocked;
  if (fileIsPackage()) a |= kConsolidatedPackage;
  if (fileIsHardLinked()) a |= kConsolidatedHardLinked;
  for (const auto& f : kCarriedFlags)
    if (bsdFlags & f.bsd) a |= f.attribute;
  // Packs BSD bits 0-3 into attribute bits 8-11 and BSD bits 16-19 into bits 12-15. Flags 0x20002
  // become 0x2200.
  a |= uint16_t((bsdFlags & 0xF) << 8);
  a |= uint16_t(((bsdFlags >> 16) & 0xF) << 12);
  c.attributes = a;
  return c;
}

void FileAttributeInfo::setConsolidatedAttributes(const ConsolidatedAttributes& c) {
  setFileFinderFlags(c.finderFlags);
  setHostWord(catalog.finderInfo, c.type);
  setHostWord(catalog.finderInfo + 4, c.creator);
  catalog.permissions.userID = c.userID;
  catalog.permissions.groupID = c.groupID;
  if (c.attributes & kConsolidatedLocked) catalog.nodeFlags |= kNodeLocked;
  setFileIsPackage(c.attributes & kConsolidatedPackage);
  // The set carries only the fact of a hard link, not the count, so 2 stands for "more than one".
  // A count of 5 stays 5 and a count of 1 becomes 2; without the mark, a count above 1 drops to 1.
  if (c.attributes & kConsolidatedHardLinked) {
    if (!(catalog.nodeFlags & kNodeFolder)) linkCount = std::max<uint16_t>(linkCount, 2);
  } else if (linkCount > 1) {
    linkCount = 1;
  }
  uint32_t flags = 0;
  for (const auto& f : kCarriedFlags)
    if (c.attributes & f.attribute) flags |= f.bsd;
  flags |= uint32_t((c.attributes >> 8) & 0xF);
  flags |= uint32_t((c.attributes >> 12) & 0xF) << 16;
  bsdFlags = flags;
  setFilePosixPermissions(c.permissions);
  BSDFileType type = BSDFileType::Unknown;
  switch (c.permissions & 0xF000) {
    case 0x8000: type = BSDFileType::Regular; break;
    case 0x4000: type = BSDFileType::Directory; break;
    case 0xA000: type = BSDFileType::SymbolicLink; break;
  }
  // Finder type and creator together outrank the mode, so an item with both codes becomes a link
  // even if its mode says regular file.
  if (c.type == kLinkType && c.creator == kRhapCreator) type = BSDFileType::SymbolicLink;
  setBSDFileType(type);
}

// A null side is compared as an all-zero set. The byte comparison is only a shortcut: sets that
// fail it still go through the field tests, and the result holds just those bits of `mask` whose
// fields differ.
uint32_t FileAttributeInfo::compareConsolidatedAttribs(const ConsolidatedAttributes* a, const ConsolidatedAttributes* b,
                                                       uint32_t mask) {
  const ConsolidatedAttributes zero{};
  const ConsolidatedAttributes& x = a ? *a : zero;
  const ConsolidatedAttributes& y = b ? *b : zero;
  if (mask == 0 || std::memcmp(&x, &y, sizeof x) == 0) return 0;
  uint32_t diff = 0;
  auto test = [&](uint32_t bit, bool differs) {
    if ((mask & bit) && differs) diff |= bit;
  };
  // Bits 0 and 6 to 8 of the Finder flags are ignored, so 0x0001 against 0 is no difference. Label
  // bits 1 to 3 do count.
  test(kDiffFinderFlags, ((x.finderFlags ^ y.finderFlags) & 0xFE3E) != 0);
  test(kDiffType, codesDiffer(x.type, y.type));
  test(kDiffCreator, codesDiffer(x.creator, y.creator));
  test(kDiffOwner, x.userID != y.userID);
  test(kDiffGroup, x.groupID != y.groupID);
  test(kDiffLocked, ((x.attributes ^ y.attributes) & kConsolidatedLocked) != 0);
  // Leaves out the file-type bits: 0100644 and 040644 compare as equal.
  test(kDiffPermissions, ((x.permissions ^ y.permissions) & 07777) != 0);
  test(kDiffAttributes, ((x.attributes ^ y.attributes) & 0xFFF0) != 0);
  return diff;
}

// Flags 0x8002 give "uchg,hidden". Set bits that have no name in the table are skipped, and if
// none has one the result is no string at all.
std::optional<std::string> FileAttributeInfo::fileBSDFlagsAsString() const {
  std::string out;
  for (const auto& f : kFlagNames) {
    if (!(bsdFlags & f.bit)) continue;
    if (!out.empty()) out += ',';
    out += f.name;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string FileAttributeInfo::filePermissionsString() const {
  const uint16_t m = catalog.permissions.mode;
  // The set-ID bit takes over the execute column, and the letter's case shows whether execute is
  // set too: mode 04755 gives "rws r-x r-x", mode 04644 gives "rwS r-- r--".
  auto execute = [&](uint16_t x, uint16_t setID) {
    if (m & setID) return (m & x) ? 's' : 'S';
    return (m & x) ? 'x' : '-';
  };
  std::string s = "--- --- ---";
  s[0] = (m & 0400) ? 'r' : '-';
  s[1] = (m & 0200) ? 'w' : '-';
  s[2] = execute(0100, 04000);
  s[4] = (m & 040) ? 'r' : '-';
  s[5] = (m & 020) ? 'w' : '-';
  s[6] = execute(010, 02000);
  s[8] = (m & 04) ? 'r' : '-';
  s[9] = (m & 02) ? 'w' : '-';
  s[10] = (m & 01) ? 'x' : '-';
  return s;
}

std::optional<RGBAColor> FileAttributeInfo::fileLabelColor() const {
  // The label sits in bits 1 to 3, and the mask keeps the index within the eight colours. Flags
  // 0x000C give label 6.
  const int label = (fileFinderFlags() >> 1) & 7;
  if (label == 0) return std::nullopt;
  return kLabelColors[label];
}
