#include "pane/model/file_attribute_info.h"

#include <cctype>
#include <cstdio>
#include <typeinfo>
#include <cstring>

#include "base/classic_dates.h"
#include "base/console_log.h"
#include "base/errors.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/ops/access_control_lists.h"
#include "filemanager/ops/aggregation.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/collected_info.h"
#include "filemanager/ops/comments_tags.h"
#include "filemanager/ops/directory_contents.h"
#include "filemanager/ops/display_names.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/extended_attributes.h"
#include "filemanager/ops/item_attributes.h"
#include "filemanager/ops/item_info.h"
#include "filemanager/ops/packages.h"
#include "filemanager/ops/paths.h"
#include "filemanager/ops/posix_calls.h"
#include "filemanager/ops/references.h"
#include "filemanager/ops/volume_records.h"
#include "filemanager/ops/volumes.h"
#include "pane/model/file_attribute_codes.h"
#include "pane/model/model_texts.h"

using namespace ha;
using namespace ha::fileattr;

namespace {

constexpr int16_t kCollectionFailed = -3285;
// Digests only as asked; no reference and no name.
constexpr uint32_t kCollectionBase = 0x0C000000;
// Everything left out but the attributes' digest.
constexpr uint32_t kAttributesDigestOnly = 0xFDFF0002;

std::optional<std::string> nameOfUnicode(const HFSUniStr255& name) {
  std::u16string units(reinterpret_cast<const char16_t*>(name.unicode), std::min<size_t>(name.length, 255));
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | c >> 6), out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | c >> 12), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | c >> 18), out += char(0x80 | ((c >> 12) & 0x3F)), out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A name with "/" shows it as ":" (the POSIX form of a catalog name).
std::string posixName(std::string name) {
  for (char& c : name)
    if (c == '/') c = ':';
  return name;
}

// A date into a catalog field; none clears the field.
void storeDate(UTCDateTime& field, std::optional<double> date) {
  if (date)
    GU_UTCDateTimeFromDate(date, &field);
  else
    field = UTCDateTime{};
}

std::optional<std::string> pathOfReference(VLFileManager& fm, const FSRef& ref) {
  macfs::ItemRef item;
  std::memcpy(item.bytes.data(), ref.hidden, sizeof ref.hidden);
  auto r = ops::convertFSRefToPath(fm, fm.store(), item).value;
  if (r.code != 0 || r.path.empty()) return std::nullopt;
  return r.path;
}

}  // namespace

// ---- Creation --------------------------------------------------------------------------

FileAttributeInfo::FileAttributeInfo() = default;

FileAttributeInfo::FileAttributeInfo(const FileAttributeInfo& other) {
  std::lock_guard hold(other.lock_);
  synthesizer_ = other.synthesizer_;
  catInfo_ = other.catInfo_;
  bsdTime_ = other.bsdTime_;
  parentFullPath_ = other.parentFullPath_;
  fileName_ = other.fileName_;
  filePackageDate_ = other.filePackageDate_;
  uFlags_ = other.uFlags_;
  stateFlags_ = other.stateFlags_;
  errCode_ = other.errCode_;
  linkCount_ = other.linkCount_;
  inodeNumber_ = other.inodeNumber_;
  finderCommentDigestValue_ = other.finderCommentDigestValue_;
  aclDigestValue_ = other.aclDigestValue_;
  eaDigestValue_ = other.eaDigestValue_;
  finderTags_ = other.finderTags_;
}

FileAttributeInfo::~FileAttributeInfo() = default;

std::shared_ptr<FileAttributeInfo> FileAttributeInfo::copy() const {
  return std::make_shared<FileAttributeInfo>(*this);
}

std::shared_ptr<FileAttributeInfo> FileAttributeInfo::fileAttributesInfoFromSynthesiser(
    const std::shared_ptr<VLFileManager>& synthesizer, const std::optional<std::string>& path, uint32_t flags) {
  if (!synthesizer || !path) return nullptr;
  auto info = std::make_shared<FileAttributeInfo>();
  info->synthesizer_ = synthesizer;
  if (!info->getFileInfoAtPath(*path, flags)) return nullptr;
  return info;
}

std::shared_ptr<FileAttributeInfo> FileAttributeInfo::fileAttributesInfoFromSynthesiser(
    const std::shared_ptr<VLFileManager>& synthesizer, const FSRef& ref, const FSCatalogInfo& catalog,
    const HFSUniStr255& name, const std::optional<std::string>& path) {
  auto info = std::make_shared<FileAttributeInfo>();
  info->synthesizer_ = synthesizer;
  auto fm = info->fileManager();
  std::optional<std::string> full = path ? path : pathOfReference(*fm, ref);
  info->catInfo_ = catalog;
  if (full) info->parentFullPath_ = deletingLastPathComponent(*full);
  info->fileName_ = posixName(nameOfUnicode(name).value_or(""));
  std::optional<StructStat> st;
  if (full) {
    auto r = ops::lstatPath(*fm, fm->store(), *full, nullptr).value;
    if (r.result == 0)
      st = r.record;
    else
      ha::logError("Failed to lstat(%s", full->c_str());
  }
  std::optional<bool> package;
  if (full && (catalog.nodeFlags & kNodeFolder))
    package = ops::isFilePackageAtPath(*fm, fm->store(), *full).value;
  if (st) {
    info->applyStat(*st);
  }
  info->finishFromCatalog(st ? &*st : nullptr, package);
  return info;
}

std::shared_ptr<FileAttributeInfo> FileAttributeInfo::fileAttributesInfoFromSynthesiser(
    const std::shared_ptr<VLFileManager>& synthesizer, const FSRef& ref, const FSCatalogInfo& catalog,
    const VL64_64_stat* lstatInfo, bool isPackage, const std::string& name) {
  auto info = std::make_shared<FileAttributeInfo>();
  info->synthesizer_ = synthesizer;
  auto full = pathOfReference(*info->fileManager(), ref);
  return fileAttributesInfoFromSynthesiser(synthesizer, full ? deletingLastPathComponent(*full) : std::string(),
                                           catalog, lstatInfo, isPackage, name);
}

std::shared_ptr<FileAttributeInfo> FileAttributeInfo::fileAttributesInfoFromSynthesiser(
    const std::shared_ptr<VLFileManager>& synthesizer, const std::string& parentPath, const FSCatalogInfo& catalog,
    const VL64_64_stat* lstatInfo, bool isPackage, const std::string& name) {
  auto info = std::make_shared<FileAttributeInfo>();
  info->synthesizer_ = synthesizer;
  info->catInfo_ = catalog;
  info->parentFullPath_ = parentPath;
  info->fileName_ = posixName(name);
  if (lstatInfo) {
    info->applyStat(*lstatInfo);
    if ((lstatInfo->st_mode & 0xF000) == 0x8000) info->catInfo_.dataLogicalSize = uint64_t(lstatInfo->st_size);
  }
  info->finishFromCatalog(lstatInfo, isPackage);
  return info;
}

// Steps shared by every builder: the BSD facts of a stat record.
void FileAttributeInfo::applyStat(const VL64_64_stat& st) {
  uFlags_ = st.st_flags;
  if (st.st_mtimespec.tv_sec > 0) {
    setHasBSDDate(true);
    bsdTime_ = st.st_mtimespec.tv_sec;
  }
  catInfo_.permissions.mode = st.st_mode;
  BSDFileType type = BSDFileType::Unknown;
  switch (st.st_mode & 0xF000) {
    case 0x8000: type = BSDFileType::Regular; break;
    case 0x4000: type = BSDFileType::Directory; break;
    case 0xA000:
      type = BSDFileType::SymbolicLink;
      catInfo_.permissions.userID = st.st_uid;
      catInfo_.permissions.groupID = st.st_gid;
      if (hasBSDDate()) catInfo_.contentModDate = GU_UTCDateTimeFromUnixTime(bsdTime_, 0);
      break;
  }
  setBSDFileType(type);
  if (!(catInfo_.nodeFlags & kNodeFolder)) linkCount_ = st.st_nlink;
  catInfo_.nodeID = uint32_t(st.st_ino);
  inodeNumber_ = st.st_ino;
}

// The catalog-record builders' Finder-info rules (a link keeps its stored type).
void FileAttributeInfo::finishFromCatalog(const VL64_64_stat* st, std::optional<bool> isPackage) {
  if (fileName_ && !fileName_->empty() && (*fileName_)[0] == '.')
    setFileFinderFlags(fileFinderFlags() | kFinderInvisible);
  if (stateBit(kSymLink)) {
    setFileFinderFlags(fileFinderFlags() | kFinderAlias);
  } else if (st) {
    removeStaleLinkType();
  } else if (hostWord(catInfo_.finderInfo) == kLinkType && !(catInfo_.nodeFlags & kNodeFolder)) {
    setStateBit(kSymLink, true);
  }
  if (catInfo_.nodeFlags & kNodeFolder) {
    setFileIsPackage(isPackage.value_or(false));
    setFileFinderFlags(fileFinderFlags() & ~kFinderAlias);
  }
}

void FileAttributeInfo::removeStaleLinkType() {
  if (stateBit(kSymLink) || hostWord(catInfo_.finderInfo) != kLinkType) return;
  std::memset(catInfo_.finderInfo, 0, 8);
  setFileFinderFlags(fileFinderFlags() & ~kFinderAlias);
}

bool FileAttributeInfo::getFileInfoAtPath(const std::string& path, uint32_t flags) {
  clearError();
  setStateBit(kSymLink, false);
  auto fm = fileManager();
  const uint32_t aux = (flags & 7) | kCollectionBase;
  auto collected = ops::perform(*fm, "collectFileInfoAtPath:auxData:mappingDelegate:", {AuditArg::text(path)},
                                ops::collectFileInfoAtPath, path, aux,
                                static_cast<const VLIDMappingDelegateProtocol*>(nullptr));
  if (!collected.value) {
    const int32_t code = collected.leaves.value();
    errCode_ = int16_t(code ? code : kCollectionFailed);
    return false;
  }
  const Value& d = *collected.value;
  FSCatalogInfo cat{};
  StructStat st{};
  if (auto c = d.find("c"); c && c->dataValue().size() == sizeof cat) std::memcpy(&cat, c->dataValue().data(), sizeof cat);
  if (auto s = d.find("s"); s && s->dataValue().size() == sizeof st) std::memcpy(&st, s->dataValue().data(), sizeof st);
  {
    std::lock_guard hold(lock_);
    parentFullPath_ = deletingLastPathComponent(path);
    fileName_ = lastPathComponent(path);
  }
  catInfo_ = cat;
  applyStat(st);
  if ((st.st_mode & 0xF000) == 0x8000 && uint64_t(st.st_size) != catInfo_.dataLogicalSize)
    catInfo_.dataLogicalSize = uint64_t(st.st_size);
  if (!fileName_->empty() && (*fileName_)[0] == '.') setFileFinderFlags(fileFinderFlags() | kFinderInvisible);
  if (stateBit(kSymLink)) {
    setFileFinderFlags(fileFinderFlags() | kFinderAlias);
    setHostWord(catInfo_.finderInfo, kLinkType);
  } else {
    removeStaleLinkType();
  }
  if (catInfo_.nodeFlags & kNodeFolder) {
    auto p = d.find("p");
    setFileIsPackage(p && p->boolValue());
    setFileFinderFlags(fileFinderFlags() & ~kFinderAlias);
  }
  auto digestFrom = [&](uint32_t bit, const char* key, StateBit emptyBit, std::optional<Bytes>& digest) {
    if (!(flags & bit)) return;
    auto v = d.find(key);
    setStateBit(emptyBit, v == nullptr);
    std::lock_guard hold(lock_);
    digest = v ? std::optional<Bytes>(v->dataValue()) : std::nullopt;
  };
  digestFrom(1, "a", kEmptyACL, aclDigestValue_);
  digestFrom(2, "e", kEmptyExtendedAttributes, eaDigestValue_);
  digestFrom(4, "k", kEmptyFinderComment, finderCommentDigestValue_);
  return true;
}

std::shared_ptr<VLFileManager> FileAttributeInfo::fileManager() const {
  if (auto fm = synthesizer_.lock()) return fm;
  return VLFileManager::sharedFileManager();
}

// ---- State -----------------------------------------------------------------------------

void FileAttributeInfo::setStateBit(StateBit bit, bool on) {
  stateFlags_ = on ? uint16_t(stateFlags_ | bit) : uint16_t(stateFlags_ & ~bit);
}

BSDFileType FileAttributeInfo::bsdFileType() const {
  if (stateFlags_ & kTypeSymLink) return BSDFileType::SymbolicLink;
  if (stateFlags_ & kTypeDirectory) return BSDFileType::Directory;
  if (stateFlags_ & kTypeRegular) return BSDFileType::Regular;
  if (stateFlags_ & kTypeOther) return BSDFileType::Other;
  return BSDFileType::Unknown;
}

void FileAttributeInfo::setBSDFileType(BSDFileType type) {
  stateFlags_ &= uint16_t(~0xF000);
  switch (type) {
    case BSDFileType::SymbolicLink: stateFlags_ |= kTypeSymLink; break;
    case BSDFileType::Directory: stateFlags_ |= kTypeDirectory; break;
    case BSDFileType::Regular: stateFlags_ |= kTypeRegular; break;
    default: stateFlags_ |= kTypeOther; break;
  }
  if (type == BSDFileType::Directory)
    catInfo_.nodeFlags |= kNodeFolder;
  else
    catInfo_.nodeFlags &= uint16_t(~kNodeFolder);
  setStateBit(kSymLink, type == BSDFileType::SymbolicLink);
}

bool FileAttributeInfo::fileIsPackage() const {
  if (fileIsLocalMount() || treatAsFolder()) return false;
  return stateBit(kPackage);
}

bool FileAttributeInfo::fileIsSymLink() const { return !fileIsLocalMount() && stateBit(kSymLink); }

void FileAttributeInfo::setFileIsSymLink(bool on) {
  setStateBit(kSymLink, on);
  if (on) setFileFinderFlags(fileFinderFlags() | kFinderAlias);
}

// ---- Derived properties ----------------------------------------------------------------

uint16_t FileAttributeInfo::fileFinderFlags() const { return hostHalf(catInfo_.finderInfo + 8); }
void FileAttributeInfo::setFileFinderFlags(uint16_t flags) { setHostHalf(catInfo_.finderInfo + 8, flags); }

uint32_t FileAttributeInfo::fileHFSType() const {
  uint32_t type = hostWord(catInfo_.finderInfo);
  if ((catInfo_.nodeFlags & kNodeFolder) && type != kLocalMountType) return kFolderType;
  return type;
}

uint32_t FileAttributeInfo::fileHFSCreator() const {
  uint32_t creator = hostWord(catInfo_.finderInfo + 4);
  if ((catInfo_.nodeFlags & kNodeFolder) && creator != kRhapCreator) return kUnknownCode;
  return creator;
}

namespace {
std::string codeText(uint32_t code) {
  if (code == 0) return modelText("INITIAL_FILE_KIND");
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = char((code >> (24 - 8 * i)) & 0xFF);
  return s;
}
}  // namespace

std::string FileAttributeInfo::fileHFSTypeStr() const { return codeText(fileHFSType()); }
std::string FileAttributeInfo::fileHFSCreatorStr() const { return codeText(fileHFSCreator()); }

namespace {
std::string accountName(const FileAttributeInfo& info, bool group) {
  const uint32_t id = group ? info.groupID() : info.userID();
  if (auto path = info.fileFullPath()) {
    auto fm = info.fileManager();
    if (auto a = ops::fileAttributesAtPath(*fm, fm->store(), *path, false).value) {
      const auto& name = group ? a->groupName : a->ownerName;
      if (name) return *name;
    }
  }
  return "(" + std::to_string(id) + ")";
}
}  // namespace

std::string FileAttributeInfo::userName() const { return accountName(*this, false); }
std::string FileAttributeInfo::groupName() const { return accountName(*this, true); }

bool FileAttributeInfo::fileIsLocalMount() const { return hostWord(catInfo_.finderInfo) == kLocalMountType; }

bool FileAttributeInfo::fileIsApplication() const {
  auto name = fileFullName();
  if (!name) return false;
  auto dot = name->rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name->substr(dot + 1);
  for (char& c : ext) c = char(std::tolower(uint8_t(c)));
  return ext == "app";
}

bool FileAttributeInfo::fileIsDirectory() const {
  if (fileIsLocalMount()) return true;
  if (stateBit(kSymLink) && !fileIsResolved()) return false;
  return (catInfo_.nodeFlags & kNodeFolder) != 0;
}

bool FileAttributeInfo::fileIsAlias() const {
  if (fileIsLocalMount()) return false;
  if (fileIsResolved()) return true;
  return (fileFinderFlags() & kFinderAlias) != 0;
}

void FileAttributeInfo::setFileIsLocked(bool on) {
  catInfo_.nodeFlags = on ? uint16_t(catInfo_.nodeFlags | kNodeLocked) : uint16_t(catInfo_.nodeFlags & ~kNodeLocked);
}

std::optional<double> FileAttributeInfo::fileCreationDate() const {
  return GU_DateFromUTCDateTime(catInfo_.createDate);
}
std::optional<double> FileAttributeInfo::fileAttributesDate() const {
  return GU_DateFromUTCDateTime(catInfo_.attributeModDate);
}

std::optional<double> FileAttributeInfo::fileModificationDateDirect() const {
  if (auto d = GU_DateFromUTCDateTime(catInfo_.contentModDate)) return d;
  if (hasBSDDate()) return double(bsdTime_) - kSecondsFrom1970To2001;
  return std::nullopt;
}

std::optional<double> FileAttributeInfo::fileModificationDate() {
  auto own = fileModificationDateDirect();
  if (!fileIsPackage()) return own;
  std::lock_guard hold(lock_);
  if (filePackageDate_) return filePackageDate_;
  auto path = fileFullPath();
  if (!path) return own;
  auto fm = fileManager();
  if (auto cached = fm->packageAggregationCache().cachedPackage(*path)) {
    filePackageDate_ = cached->find("d") ? std::optional<double>(cached->find("d")->dateValue()) : std::nullopt;
    catInfo_.dataLogicalSize = cached->find("s") ? cached->find("s")->unsignedLongLongValue() : 0;
    catInfo_.rsrcLogicalSize = 0;
    catInfo_.valence = cached->find("c") ? cached->find("c")->unsignedIntValue() : 0;
    setPackageSizeCalculated(true);
    return filePackageDate_;
  }
  auto totals = ops::aggregateFolderAtNSPath(*fm, fm->store(), *path).value;
  if (!totals.ok) return own;
  std::optional<double> date = totals.date;
  if (!date || (own && *own > *date)) date = own;
  filePackageDate_ = date;
  catInfo_.dataLogicalSize = totals.size;
  catInfo_.rsrcLogicalSize = 0;
  catInfo_.valence = totals.valence;
  setPackageSizeCalculated(true);
  fm->packageAggregationCache().updateCachedPackage(*path, date.value_or(0), totals.size, totals.valence);
  return filePackageDate_ ? filePackageDate_ : own;
}

void FileAttributeInfo::setPackageAggregate(std::optional<double> date, std::optional<uint64_t> size,
                                            std::optional<uint32_t> valence) {
  if (!fileIsPackage() || !date || !size) return;
  std::lock_guard hold(lock_);
  filePackageDate_ = date;
  catInfo_.dataLogicalSize = *size;
  catInfo_.rsrcLogicalSize = 0;
  catInfo_.valence = valence.value_or(1);
  setPackageSizeCalculated(true);
  if (auto path = fileFullPath())
    fileManager()->packageAggregationCache().updateCachedPackage(*path, *date, *size, catInfo_.valence);
}

void FileAttributeInfo::setFileCreationDate(std::optional<double> date) {
  std::lock_guard hold(lock_);
  storeDate(catInfo_.createDate, date);
}

void FileAttributeInfo::setFileModificationDate(std::optional<double> date) {
  std::lock_guard hold(lock_);
  storeDate(catInfo_.contentModDate, date);
  setHasBSDDate(false);
  if (fileIsPackage()) filePackageDate_ = date;
}

void FileAttributeInfo::setFileAttributesDate(std::optional<double> date) {
  std::lock_guard hold(lock_);
  storeDate(catInfo_.attributeModDate, date);
}

bool FileAttributeInfo::fileIsHardLinked() const { return !(catInfo_.nodeFlags & kNodeFolder) && linkCount_ > 1; }

void FileAttributeInfo::setFileIsHardLinked(bool on) {
  if (isProxy() && !(catInfo_.nodeFlags & kNodeFolder)) linkCount_ = on ? 2 : 1;
}

uint64_t FileAttributeInfo::fileINode() const { return inodeNumber_ ? inodeNumber_ : catInfo_.nodeID; }
uint32_t FileAttributeInfo::fileValence() const { return catInfo_.valence ? catInfo_.valence : 1; }

uint64_t FileAttributeInfo::fileSizeDirect() const {
  if (catInfo_.nodeFlags & kNodeFolder) return 0;
  return catInfo_.dataLogicalSize + catInfo_.rsrcLogicalSize;
}

uint64_t FileAttributeInfo::fileSize() {
  const bool package = fileIsPackage();
  if ((catInfo_.nodeFlags & kNodeFolder) && !package) return 0;
  if (package && !packageSizeCalculated()) fileModificationDate();
  return catInfo_.dataLogicalSize + catInfo_.rsrcLogicalSize;
}

void FileAttributeInfo::setFileSize(uint64_t size) {
  catInfo_.dataLogicalSize = size;
  catInfo_.rsrcLogicalSize = 0;
  setPackageSizeCalculated(true);
}

std::string FileAttributeInfo::fileType() const {
  if (fileIsSymLink()) return "NSFileTypeSymbolicLink";
  switch (bsdFileType()) {
    case BSDFileType::SymbolicLink: return "NSFileTypeSymbolicLink";
    case BSDFileType::Directory: return "NSFileTypeDirectory";
    case BSDFileType::Regular: return "NSFileTypeRegular";
    case BSDFileType::Other: return "NSFileTypeUnknown";
    case BSDFileType::Unknown: break;
  }
  auto path = fileFullPath();
  if (!path) return "NSFileTypeRegular";
  auto fm = fileManager();
  auto a = ops::fileAttributesAtPath(*fm, fm->store(), *path, false).value;
  return a ? ops::fileTypeName(a->metadata.status) : "NSFileTypeUnknown";
}

uint32_t FileAttributeInfo::filePosixPermissions() const {
  return uint32_t(catInfo_.permissions.mode) | uint32_t(catInfo_.permissions.userAccess) << 16;
}

void FileAttributeInfo::setFilePosixPermissions(uint32_t permissions) {
  catInfo_.permissions.mode = uint16_t(permissions);
  catInfo_.permissions.userAccess = uint8_t(permissions >> 16);
}

bool FileAttributeInfo::isWritable() const {
  auto path = fileFullPath();
  auto fm = fileManager();
  return path && ops::isWritableFileAtPath(*fm, fm->store(), *path).value;
}
bool FileAttributeInfo::isReadable() const {
  auto path = fileFullPath();
  auto fm = fileManager();
  return path && ops::isReadableFileAtPath(*fm, fm->store(), *path).value;
}
bool FileAttributeInfo::isExecutable() const {
  auto path = fileFullPath();
  auto fm = fileManager();
  return path && ops::isExecutableFileAtPath(*fm, fm->store(), *path).value;
}

bool FileAttributeInfo::isInvisible() const {
  if (fileFinderFlags() & kFinderInvisible) return true;
  if (uFlags_ & kBSDHidden) return true;
  auto name = fileFullName();
  return name && !name->empty() && (*name)[0] == '.';
}

// ---- Path and name ---------------------------------------------------------------------

std::optional<std::string> FileAttributeInfo::fileFullPath() const {
  std::lock_guard hold(lock_);
  if (!parentFullPath_) return std::nullopt;
  if (!fileName_) return parentFullPath_;
  return appendingPathComponent(*parentFullPath_, *fileName_);
}

void FileAttributeInfo::setFileFullPath(const std::optional<std::string>& path) {
  std::lock_guard hold(lock_);
  if (!path) {
    parentFullPath_.reset();
    fileName_.reset();
    return;
  }
  parentFullPath_ = deletingLastPathComponent(*path);
  fileName_ = lastPathComponent(*path);
}

std::optional<std::string> FileAttributeInfo::fileParentPath() const {
  std::lock_guard hold(lock_);
  return parentFullPath_;
}
void FileAttributeInfo::setFileParentPath(const std::optional<std::string>& path) {
  std::lock_guard hold(lock_);
  parentFullPath_ = path;
}
std::optional<std::string> FileAttributeInfo::fileFullName() const {
  std::lock_guard hold(lock_);
  return fileName_;
}
void FileAttributeInfo::setFileFullName(const std::optional<std::string>& name) {
  std::lock_guard hold(lock_);
  fileName_ = name;
}

void FileAttributeInfo::replaceParentPathRoot(const std::string& root, const std::string& with) {
  std::lock_guard hold(lock_);
  if (!parentFullPath_ || parentFullPath_->compare(0, root.size(), root) != 0) return;
  parentFullPath_ = appendingPathComponent(with, parentFullPath_->substr(root.size()));
}

std::optional<std::string> FileAttributeInfo::fileDisplayName() const {
  std::lock_guard hold(lock_);
  if (fileIsSymLink()) return fileName_;
  if (auto path = fileFullPath()) {
    auto fm = fileManager();
    auto name = ops::displayNameAtPath(*fm, fm->store(), *path).value.text;
    if (!name.empty()) return name;
  }
  return fileName_;
}

std::string FileAttributeInfo::fileKind() const {
  const bool link = fileIsSymLink();
  const bool folder = fileIsDirectory();
  auto resolvedFolder = [&]() {
    return modelText(link ? "SLINK_TO" : "ALIAS_TO") + modelText("DOC_KIND_FOLDER");
  };
  std::optional<std::string> kind;
  if (auto path = fileFullPath()) {
    auto fm = fileManager();
    auto r = ops::documentKindStringAtPath(*fm, fm->store(), *path).value;
    if (r.code == 0) kind = r.kind;
  }
  if (kind) {
    const std::string aliasDesc = modelText("ALIAS_DESC");
    if (link) return *kind == aliasDesc ? modelText("SLINK_DESC") : modelText("SLINK_TO") + *kind;
    if (fileIsAlias() && !fileIsResolved()) return *kind == aliasDesc ? *kind : modelText("ALIAS_TO") + *kind;
    if (fileIsResolved() && folder) return resolvedFolder();
    return *kind;
  }
  if (fileIsResolved() && folder) return resolvedFolder();
  if (folder) return modelText("DOC_KIND_FOLDER");
  if (link) return modelText("SLINK_DESC");
  if (fileIsAlias()) return modelText("ALIAS_DESC");
  return modelText("UNKNOWN");
}

std::optional<FSRef> FileAttributeInfo::fileRefPtr() const {
  auto path = fileFullPath();
  auto fm = fileManager();
  auto r = ops::convertNSPath(*fm, fm->store(), path).value;
  if (r.code != 0 || !r.ref) {
    ha::logError("Cannot generate requeste FSRef!");
    return std::nullopt;
  }
  FSRef out;
  std::memcpy(out.hidden, r.ref->bytes.data(), sizeof out.hidden);
  return out;
}

std::optional<std::string> FileAttributeInfo::fileURL() const {
  auto fm = fileManager();
  return ops::urlFromPath(*fm, fm->store(), fileFullPath()).value;
}

int16_t FileAttributeInfo::volumeRefNum() {
  if (catInfo_.volume != 0) return catInfo_.volume;
  auto ref = fileRefPtr();
  if (!ref) return 0;
  macfs::ItemRef item;
  std::memcpy(item.bytes.data(), ref->hidden, sizeof ref->hidden);
  auto fm = fileManager();
  auto r = ops::getVolumeContainingFSRef(*fm, fm->store(), item).value;
  if (r.code == 0) catInfo_.volume = r.volume;
  return catInfo_.volume;
}

int32_t FileAttributeInfo::fileSystemKind() const {
  auto fm = fileManager();
  auto r = ops::getInfoForVolumeAtPath(*fm, fm->store(), fileFullPath()).value;
  if (r.code != 0) return -1;
  return int32_t(uint32_t(r.info.filesystemID) << 16 | r.info.signature);
}

bool FileAttributeInfo::fileIsBusy() {
  if (fileIsResolved()) return false;
  auto path = fileFullPath();
  if (!path) return false;
  auto fm = fileManager();
  auto r = ops::getCatalogInfoAtPath(*fm, fm->store(), 0x0002, *path).value;
  if (r.code != 0 || !r.record) return false;
  catInfo_.nodeFlags = r.record->nodeFlags;
  if (catInfo_.nodeFlags & 0xC0) return true;
  const uint32_t type = hostWord(catInfo_.finderInfo);
  return type == 0x62737920 || (type >= 0x62737921 && type < 0x62737940);  // 'bsy ', 'bsy!'..'bsy@'
}

// ---- Comment, attributes, tags and ACL -------------------------------------------------

std::string FileAttributeInfo::finderComment() { return readFinderComment().text.value_or(""); }

FileAttributeInfo::CommentRead FileAttributeInfo::readFinderComment() {
  if (hasEmptyFinderComment()) return {std::string(), 0};
  auto fm = fileManager();
  auto read = ops::readFinderComment(*fm, fm->store(), fileFullPath());
  // No attribute, or a volume that keeps none, is an item without a comment.
  const int32_t code = read.leaves.value();
  if (code != 0 && code != kDarwinENOATTR && code != kDarwinENOTSUP) return {std::nullopt, code};
  setHasEmptyFinderComment(!read.value || read.value->empty());
  return {read.value.value_or(""), 0};
}

int32_t FileAttributeInfo::writeFinderComment(VLFileManager& fm, const std::string& path, const std::string& comment) {
  std::optional<Bytes> value;
  if (!comment.empty()) value = Bytes(comment.begin(), comment.end());
  // A target that holds this comment already (the extended attributes may have brought it)
  // needs no write: a locked one would refuse even the try.
  auto held = ops::getExtendedAttributeNamed(fm, fm.store(), ops::kFinderCommentAttribute, path);
  const int32_t heldCode = held.leaves.value();
  if (heldCode == 0 && held.value.value == value) return 0;
  if (!value && !held.value.value && (heldCode == kDarwinENOATTR || heldCode == kDarwinENOTSUP)) return 0;
  auto written = ops::setExtendedAttributeNamed(fm, fm.store(), ops::kFinderCommentAttribute, path, value);
  const int32_t code = written.leaves.value();
  // Removing a comment that is not there leaves the item as asked.
  if (written.value || (!value && code == kDarwinENOATTR)) return 0;
  return code != 0 ? code : kIOErr;
}

void FileAttributeInfo::setFinderComment(const std::string& comment) {
  int32_t code = 0;
  if (auto path = fileFullPath()) code = writeFinderComment(*fileManager(), *path, comment);
  // After a refused write the item's comment is what it was: the next read asks the item.
  if (code != 0) logError("Cannot write the Finder comment of %s: %d", fileFullPath().value_or("").c_str(), code);
  setHasEmptyFinderComment(code == 0 && comment.empty());
  std::lock_guard hold(lock_);
  finderCommentDigestValue_.reset();
}

std::optional<Value> FileAttributeInfo::extendedAttributes() {
  if (hasEmptyExtendedAttributes()) return std::nullopt;
  auto path = fileFullPath();
  if (!path) return std::nullopt;
  auto fm = fileManager();
  auto read = ops::getExtendedAttributesAtPath(*fm, fm->store(), *path, !fileIsSymLink()).value;
  const size_t count = read.set ? read.set->size() : 0;
  setHasEmptyExtendedAttributes(count == 0);
  if (!count) return std::nullopt;
  Value::Dictionary d;
  for (auto& [name, bytes] : *read.set) d.emplace(name, Value(bytes));
  return Value(std::move(d));
}

void FileAttributeInfo::setExtendedAttributes(const std::optional<Value>& attributes) {
  bool written = true;
  if (auto path = fileFullPath()) {
    auto fm = fileManager();
    written = ops::setExtendedAttributes(*fm, fm->store(), attributes.value_or(Value()), *path).value;
  }
  // After a refused write (or a removal of none) the next read asks the item.
  setHasEmptyExtendedAttributes(written && (!attributes || attributes->count() == 0));
  std::lock_guard hold(lock_);
  eaDigestValue_.reset();
}

std::optional<std::string> FileAttributeInfo::extendedAttributesSummary() {
  auto attributes = extendedAttributes();
  const size_t count = attributes ? attributes->count() : 0;
  if (count == 0) return std::nullopt;
  if (count == 1) return modelText("SINGLE_EA_PROP_SUMMARY");
  return formatCount(modelText("MULTI_EA_PROP_SUMMARY"), count);
}

Value::Array FileAttributeInfo::finderTags() {
  if (hasEmptyFinderTags()) return {};
  if (finderTags_) return *finderTags_;
  auto fm = fileManager();
  auto tags = ops::getFinderTagsFromFile(*fm, fm->store(), fileFullPath()).value;
  if (tags && tags->isArray() && tags->count() > 0) {
    finderTags_ = tags->arrayValue();
    setHasEmptyFinderTags(false);
    return *finderTags_;
  }
  setHasEmptyFinderTags(true);
  return {};
}

void FileAttributeInfo::setFinderTags(const Value::Array& tags) {
  if (tags.empty()) {
    finderTags_.reset();
    setHasEmptyFinderTags(true);
  } else {
    finderTags_ = tags;
    setHasEmptyFinderTags(false);
  }
}

std::optional<std::string> FileAttributeInfo::ACLAsString() {
  if (hasEmptyACL()) return std::nullopt;
  auto path = fileFullPath();
  if (!path) return std::nullopt;
  auto fm = fileManager();
  auto read = ops::getACLAsStringAtNSPath(*fm, fm->store(), *path).value;
  setHasEmptyACL(!read.text || read.text->empty());
  return read.text;
}

void FileAttributeInfo::setACLFromString(const std::optional<std::string>& text) {
  bool written = true;
  if (auto path = fileFullPath()) {
    auto fm = fileManager();
    written = ops::setACLFromString(*fm, fm->store(), text, *path).value;
  }
  // After a refused write (or a removal of none) the next read asks the item.
  setHasEmptyACL(written && (!text || text->empty()));
  std::lock_guard hold(lock_);
  aclDigestValue_.reset();
}

Bytes FileAttributeInfo::finderCommentDigestValue() {
  std::lock_guard hold(lock_);
  if (!finderCommentDigestValue_) {
    std::string comment = finderComment();
    if (comment.empty()) return {};
    finderCommentDigestValue_ = textDigest(comment);
  }
  return *finderCommentDigestValue_;
}

void FileAttributeInfo::setFinderCommentDigestValue(const std::optional<Bytes>& digest) {
  std::lock_guard hold(lock_);
  finderCommentDigestValue_ = digest;
}

Bytes FileAttributeInfo::extendedAttributesDigestValue() {
  std::lock_guard hold(lock_);
  if (eaDigestValue_) return *eaDigestValue_;
  if (hasEmptyExtendedAttributes()) return {};
  auto path = fileFullPath();
  if (!path) return {};
  auto fm = fileManager();
  auto collected = ops::collectFileInfoAtPath(*fm, fm->store(), *path, kAttributesDigestOnly).value;
  const Value* e = collected ? collected->find("e") : nullptr;
  return e ? e->dataValue() : Bytes{};
}

void FileAttributeInfo::setExtendedAttributesDigestValue(const std::optional<Bytes>& digest) {
  std::lock_guard hold(lock_);
  eaDigestValue_ = digest;
}

Bytes FileAttributeInfo::ACLAsStringDigestValue() {
  std::lock_guard hold(lock_);
  if (!aclDigestValue_) {
    auto text = ACLAsString();
    if (!text || text->empty()) return {};
    aclDigestValue_ = textDigest(*text);
  }
  return *aclDigestValue_;
}

void FileAttributeInfo::setACLAsStringDigestValue(const std::optional<Bytes>& digest) {
  std::lock_guard hold(lock_);
  aclDigestValue_ = digest;
}

bool FileAttributeInfo::compareDigestValue(const std::optional<Bytes>& a, const std::optional<Bytes>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

bool FileAttributeInfo::isEqualToFinderCommentDigestValue(const std::optional<Bytes>& digest) {
  auto own = finderCommentDigestValue();
  return compareDigestValue(own.empty() ? std::nullopt : std::optional<Bytes>(own), digest);
}
bool FileAttributeInfo::isEqualToExtendedAttributesDigestValue(const std::optional<Bytes>& digest) {
  auto own = extendedAttributesDigestValue();
  return compareDigestValue(own.empty() ? std::nullopt : std::optional<Bytes>(own), digest);
}
bool FileAttributeInfo::isEqualToACLAsStringDigestValue(const std::optional<Bytes>& digest) {
  auto own = ACLAsStringDigestValue();
  return compareDigestValue(own.empty() ? std::nullopt : std::optional<Bytes>(own), digest);
}

bool FileAttributeInfo::isEqualTo(const Archivable& other) const {
  auto* o = dynamic_cast<const FileAttributeInfo*>(&other);
  if (!o || typeid(*o) != typeid(*this)) return false;
  return std::memcmp(&catInfo_, &o->catInfo_, sizeof catInfo_) == 0 && fileFullName() == o->fileFullName();
}
