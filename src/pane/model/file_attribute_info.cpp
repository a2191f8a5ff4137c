/*
 * Derives an item's type, kind, dates and sizes from one record, and keeps the places that hold
 * the same fact in step. fromCatalog starts from a catalog record, lays the stat facts over it
 * through applyStat and then settles the Finder flags. The getters work from the catalog bytes and
 * stateFlags at each call. A link shows in the kSymLink bit, the type bits and the Finder alias
 * flag, and a local mount type overrides the package, link and alias answers.
 */
#include "pane/model/file_attribute_info.h"

#include <cctype>
#include <cstring>
#include <typeinfo>

#include "base/classic_dates.h"
#include "pane/model/file_attribute_codes.h"
#include "pane/model/model_texts.h"

using namespace ha;
using namespace ha::fileattr;

namespace {

// A date into a catalog field; none clears the field.
void storeCatalogDate(UTCDateTime& field, std::optional<double> date) {
  if (date)
    GU_UTCDateTimeFromDate(date, &field);
  else
    field = UTCDateTime{};
}

// A name with "/" shows it as ":" (the POSIX form of a catalog name).
std::string posixNameOf(std::string name) {
  for (char& c : name)
    if (c == '/') c = ':';
  return name;
}

// Takes the highest byte first, so 0x666F6C64 reads "fold". Zero has no characters to show and
// gets a model text instead.
std::string finderCodeText(uint32_t code) {
  if (code == 0) return modelText("INITIAL_FILE_KIND");
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = char((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

}  // namespace

// ---- Building from records already read ------------------------------------------------

FileAttributeInfo FileAttributeInfo::fromCatalog(const std::optional<std::string>& parentPath,
                                                 const FSCatalogInfo& catalog, const VL64_64_stat* st,
                                                 std::optional<bool> isPackage, const std::string& name) {
  FileAttributeInfo r;
  r.catalog = catalog;
  r.parentPath = parentPath;
  r.name = posixNameOf(name);
  // The stat facts must go in first: applyStat sets the folder node flag and kSymLink, which the
  // branches below test.
  if (st) {
    r.applyStat(*st);
    // Only a regular file takes its data length from the stat record; other types keep the
    // catalog's.
    if ((st->st_mode & 0xF000) == 0x8000) r.catalog.dataLogicalSize = uint64_t(st->st_size);
  }
  if (!r.name->empty() && (*r.name)[0] == '.') r.setFileFinderFlags(r.fileFinderFlags() | kFinderInvisible);
  if (r.stateBit(kSymLink)) {
    r.setFileFinderFlags(r.fileFinderFlags() | kFinderAlias);
  } else if (st) {
    // With a stat record its type decides, so a leftover link type is removed. Without one the
    // Finder type is the only sign of a link, and the next branch sets kSymLink from it, leaving
    // the alias flag as the catalog had it.
    r.removeStaleLinkType();
  } else if (hostWord(r.catalog.finderInfo) == kLinkType && !(r.catalog.nodeFlags & kNodeFolder)) {
    r.setStateBit(kSymLink, true);
  }
  // A folder never keeps the alias flag here, and an unknown package state counts as no package.
  if (r.catalog.nodeFlags & kNodeFolder) {
    r.setFileIsPackage(isPackage.value_or(false));
    r.setFileFinderFlags(r.fileFinderFlags() & ~kFinderAlias);
  }
  return r;
}

void FileAttributeInfo::applyStat(const VL64_64_stat& st) {
  bsdFlags = st.st_flags;
  // A time of zero or less counts as no time and leaves bsdTime and its bit as they were.
  if (st.st_mtimespec.tv_sec > 0) {
    setHasBSDDate(true);
    bsdTime = st.st_mtimespec.tv_sec;
  }
  catalog.permissions.mode = st.st_mode;
  BSDFileType type = BSDFileType::Unknown;
  switch (st.st_mode & 0xF000) {
    case 0x8000: type = BSDFileType::Regular; break;
    case 0x4000: type = BSDFileType::Directory; break;
    // Only a link takes owner, group and modification date from the stat record; other types keep
    // those of the catalog.
    case 0xA000:
      type = BSDFileType::SymbolicLink;
      catalog.permissions.userID = st.st_uid;
      catalog.permissions.groupID = st.st_gid;
      if (hasBSDDate()) catalog.contentModDate = GU_UTCDateTimeFromUnixTime(bsdTime, 0);
      break;
  }
  setBSDFileType(type);
  // Must follow setBSDFileType, which has just set or cleared the folder flag tested here.
  if (!(catalog.nodeFlags & kNodeFolder)) linkCount = st.st_nlink;
  // The catalog field holds 32 bits, so inode 0x100000005 leaves 5 there. fileInode therefore
  // prefers the full number in inodeNumber.
  catalog.nodeID = uint32_t(st.st_ino);
  inodeNumber = st.st_ino;
}

void FileAttributeInfo::removeStaleLinkType() {
  if (stateBit(kSymLink) || hostWord(catalog.finderInfo) != kLinkType) return;
  // Clears type and creator, bytes 0 to 7; the Finder flags start at byte 8, and only the alias
  // flag among them goes.
  std::memset(catalog.finderInfo, 0, 8);
  setFileFinderFlags(fileFinderFlags() & ~kFinderAlias);
}

// ---- Equality --------------------------------------------------------------------------

bool operator==(const FileAttributeInfo& a, const FileAttributeInfo& b) {
  // Compares every catalog byte, so a different access date alone makes two records unequal. The
  // parent path, state bits and digests play no part.
  return std::memcmp(&a.catalog, &b.catalog, sizeof a.catalog) == 0 && a.name == b.name;
}

bool FileAttributeInfo::isEqualTo(const Archivable& other) const {
  auto* o = dynamic_cast<const FileAttributeInfo*>(&other);
  // The cast also accepts a subclass; the typeid test then demands exactly the same class on both
  // sides.
  if (!o || typeid(*o) != typeid(*this)) return false;
  return *this == *o;
}

// ---- State -----------------------------------------------------------------------------

// ---- State -----------------------------------------------------------------------------

void FileAttributeInfo::setStateBit(StateBit bit, bool on) {
  stateFlags = on ? uint16_t(stateFlags | bit) : uint16_t(stateFlags & ~bit);
}

BSDFileType FileAttributeInfo::bsdFileType() const {
  if (stateFlags & kTypeSymLink) return BSDFileType::SymbolicLink;
  if (stateFlags & kTypeDirectory) return BSDFileType::Directory;
  if (stateFlags & kTypeRegular) return BSDFileType::Regular;
  if (stateFlags & kTypeOther) return BSDFileType::Other;
  return BSDFileType::Unknown;
}

// Clears the four type bits first, so exactly one is set afterwards. Unknown is stored as Other;
// bsdFileType answers Unknown only while no type bit is set.
void FileAttributeInfo::setBSDFileType(BSDFileType type) {
  stateFlags &= uint16_t(~0xF000);
  switch (type) {
    case BSDFileType::SymbolicLink: stateFlags |= kTypeSymLink; break;
    case BSDFileType::Directory: stateFlags |= kTypeDirectory; break;
    case BSDFileType::Regular: stateFlags |= kTypeRegular; break;
    default: stateFlags |= kTypeOther; break;
  }
  if (type == BSDFileType::Directory)
    catalog.nodeFlags |= kNodeFolder;
  else
    catalog.nodeFlags &= uint16_t(~kNodeFolder);
  setStateBit(kSymLink, type == BSDFileType::SymbolicLink);
}

// The stored bit is hidden, not cleared: once treatAsFolder is switched off, the package state
// shows again.
bool FileAttributeInfo::fileIsPackage() const {
  if (fileIsLocalMount() || treatAsFolder()) return false;
  return stateBit(kPackage);
}

bool FileAttributeInfo::fileIsSymLink() const { return !fileIsLocalMount() && stateBit(kSymLink); }

// Switching the link off leaves the alias flag in place; a caller who wants it gone must clear it
// too.
void FileAttributeInfo::setFileIsSymLink(bool on) {
  setStateBit(kSymLink, on);
  if (on) setFileFinderFlags(fileFinderFlags() | kFinderAlias);
}

// ---- Derived properties ----------------------------------------------------------------

uint16_t FileAttributeInfo::fileFinderFlags() const { return hostHalf(catalog.finderInfo + 8); }
void FileAttributeInfo::setFileFinderFlags(uint16_t flags) { setHostHalf(catalog.finderInfo + 8, flags); }

uint32_t FileAttributeInfo::fileHFSType() const {
  uint32_t type = hostWord(catalog.finderInfo);
  if ((catalog.nodeFlags & kNodeFolder) && type != kLocalMountType) return kFolderType;
  return type;
}

uint32_t FileAttributeInfo::fileHFSCreator() const {
  uint32_t creator = hostWord(catalog.finderInfo + 4);
  if ((catalog.nodeFlags & kNodeFolder) && creator != kRhapCreator) return kUnknownCode;
  return creator;
}

std::string FileAttributeInfo::fileHFSTypeStr() const { return finderCodeText(fileHFSType()); }
std::string FileAttributeInfo::fileHFSCreatorStr() const { return finderCodeText(fileHFSCreator()); }

bool FileAttributeInfo::fileIsLocalMount() const { return hostWord(catalog.finderInfo) == kLocalMountType; }

bool FileAttributeInfo::fileIsApplication() const {
  if (!name) return false;
  auto dot = name->rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name->substr(dot + 1);
  // The cast to uint8_t matters because tolower is undefined for negative values, which bytes
  // above 0x7F can be as plain char.
  for (char& c : ext) c = char(std::tolower(uint8_t(c)));
  return ext == "app";
}

// A link that is not resolved is no folder, whatever its node flag says; once resolved, the node
// flag decides.
bool FileAttributeInfo::fileIsDirectory() const {
  if (fileIsLocalMount()) return true;
  if (stateBit(kSymLink) && !fileIsResolved()) return false;
  return (catalog.nodeFlags & kNodeFolder) != 0;
}

bool FileAttributeInfo::fileIsAlias() const {
  if (fileIsLocalMount()) return false;
  // A resolved record counts as an alias even without the Finder flag.
  if (fileIsResolved()) return true;
  return (fileFinderFlags() & kFinderAlias) != 0;
}

void FileAttributeInfo::setFileIsLocked(bool on) {
  catalog.nodeFlags = on ? uint16_t(catalog.nodeFlags | kNodeLocked) : uint16_t(catalog.nodeFlags & ~kNodeLocked);
}

std::optional<double> FileAttributeInfo::fileCreationDate() const {
  return GU_DateFromUTCDateTime(catalog.createDate);
}
std::optional<double> FileAttributeInfo::fileAttributesDate() const {
  return GU_DateFromUTCDateTime(catalog.attributeModDate);
}

std::optional<double> FileAttributeInfo::fileModificationDateDirect() const {
  // The catalog date wins; the stat time is only a fallback and is moved from the 1970 to the 2001
  // epoch.
  if (auto d = GU_DateFromUTCDateTime(catalog.contentModDate)) return d;
  if (hasBSDDate()) return double(bsdTime) - kSecondsFrom1970To2001;
  return std::nullopt;
}

std::optional<double> FileAttributeInfo::fileModificationDate() const {
  if (fileIsPackage() && packageDate) return packageDate;
  return fileModificationDateDirect();
}

void FileAttributeInfo::setFileCreationDate(std::optional<double> date) {
  storeCatalogDate(catalog.createDate, date);
}

void FileAttributeInfo::setFileModificationDate(std::optional<double> date) {
  storeCatalogDate(catalog.contentModDate, date);
  // Without this, clearing the date would bring the old stat time back through
  // fileModificationDateDirect. The package date follows as well, because fileModificationDate
  // prefers it.
  setHasBSDDate(false);
  if (fileIsPackage()) packageDate = date;
}

void FileAttributeInfo::setFileAttributesDate(std::optional<double> date) {
  storeCatalogDate(catalog.attributeModDate, date);
}

bool FileAttributeInfo::fileIsHardLinked() const { return !(catalog.nodeFlags & kNodeFolder) && linkCount > 1; }

uint64_t FileAttributeInfo::fileINode() const { return inodeNumber ? inodeNumber : catalog.nodeID; }
uint32_t FileAttributeInfo::fileValence() const { return catalog.valence ? catalog.valence : 1; }

uint64_t FileAttributeInfo::fileSizeDirect() const {
  if (catalog.nodeFlags & kNodeFolder) return 0;
  return catalog.dataLogicalSize + catalog.rsrcLogicalSize;
}

// Adds both forks: 1000 data bytes and 24 resource bytes give 1024. Unlike fileSizeDirect, it also
// answers for a package folder.
uint64_t FileAttributeInfo::fileSize() const {
  if ((catalog.nodeFlags & kNodeFolder) && !fileIsPackage()) return 0;
  return catalog.dataLogicalSize + catalog.rsrcLogicalSize;
}

std::optional<std::string> FileAttributeInfo::fileTypeFromState() const {
  // Asked before the type bits, because kSymLink can be set without them, as setFileIsSymLink
  // does.
  if (fileIsSymLink()) return "NSFileTypeSymbolicLink";
  switch (bsdFileType()) {
    case BSDFileType::SymbolicLink: return "NSFileTypeSymbolicLink";
    case BSDFileType::Directory: return "NSFileTypeDirectory";
    case BSDFileType::Regular: return "NSFileTypeRegular";
    case BSDFileType::Other: return "NSFileTypeUnknown";
    case BSDFileType::Unknown: break;
  }
  return std::nullopt;
}

uint32_t FileAttributeInfo::filePosixPermissions() const {
  // Mode 0x81A4 with user access 7 gives 0x000781A4. The setter splits it the same way, so passing
  // a bare mode sets user access to 0.
  return uint32_t(catalog.permissions.mode) | uint32_t(catalog.permissions.userAccess) << 16;
}

void FileAttributeInfo::setFilePosixPermissions(uint32_t permissions) {
  catalog.permissions.mode = uint16_t(permissions);
  catalog.permissions.userAccess = uint8_t(permissions >> 16);
}

bool FileAttributeInfo::isInvisible() const {
  if (fileFinderFlags() & kFinderInvisible) return true;
  if (bsdFlags & kBSDHidden) return true;
  return name && !name->empty() && (*name)[0] == '.';
}

// ---- Path and name ---------------------------------------------------------------------

std::optional<std::string> FileAttributeInfo::fileFullPath() const {
  if (!parentPath) return std::nullopt;
  // Without a name the parent path stands for the whole item.
  if (!name) return parentPath;
  return appendingPathComponent(*parentPath, *name);
}

void FileAttributeInfo::setFileFullPath(const std::optional<std::string>& path) {
  if (!path) {
    parentPath.reset();
    name.reset();
    return;
  }
  // For "/" both parts become "/", and fileFullPath joins them to a single "/" again.
  parentPath = deletingLastPathComponent(*path);
  name = lastPathComponent(*path);
}

void FileAttributeInfo::replaceParentPathRoot(const std::string& root, const std::string& with) {
  if (!parentPath || parentPath->compare(0, root.size(), root) != 0) return;
  // With root "/old" and replacement "/new", "/old/x" leaves "/x", whose leading slash is dropped
  // before joining to "/new/x".
  parentPath = appendingPathComponent(with, parentPath->substr(root.size()));
}

std::string FileAttributeInfo::fileKind(const std::optional<std::string>& kind) const {
  const bool link = fileIsSymLink();
  const bool folder = fileIsDirectory();
  auto resolvedFolder = [&]() {
    return modelText(link ? "SLINK_TO" : "ALIAS_TO") + modelText("DOC_KIND_FOLDER");
  };
  if (kind) {
    const std::string aliasDesc = modelText("ALIAS_DESC");
    // A link whose kind is only the general alias text gets the link text; any other kind gets the
    // link prefix, resolved or not.
    if (link) return *kind == aliasDesc ? modelText("SLINK_DESC") : modelText("SLINK_TO") + *kind;
    if (fileIsAlias() && !fileIsResolved()) return *kind == aliasDesc ? *kind : modelText("ALIAS_TO") + *kind;
    if (fileIsResolved() && folder) return resolvedFolder();
    // Reached by plain items and by resolved aliases of files, which show the target's kind
    // without a prefix.
    return *kind;
  }
  if (fileIsResolved() && folder) return resolvedFolder();
  if (folder) return modelText("DOC_KIND_FOLDER");
  if (link) return modelText("SLINK_DESC");
  if (fileIsAlias()) return modelText("ALIAS_DESC");
  return modelText("UNKNOWN");
}

bool FileAttributeInfo::compareDigestValue(const std::optional<Bytes>& a, const std::optional<Bytes>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

