#pragma once
// FileAttributeInfo: one file-system item as a sync engine sees it, as a plain value. The
// 148-byte catalog record, a few BSD facts from lstat, the parent path and name, state bits,
// the digests of the Finder comment, extended attributes and ACL text where a collection
// took them, and a package's aggregate date once it was read. Everything here is worked
// out from those fields alone: nothing touches a disk or a file manager.
//
// Reading a record from an item and the item's other facts: file_attribute_read.h.
// Applying one to an item: file_attribute_apply.h. Both report every failure by its code.
// The consolidated summary, flag names, permission string and label colour:
// file_attribute_summary.cpp. The record is archived in the sequential archive as class
// "FileAttributeInfo" (ten objects, file_attribute_archive.cpp). Finder information inside
// the catalog record stays in host order, here and in the archive.
//
// Thread safety: a value like any other; a record shared between threads is copied.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "filemanager/macfs/native_records.h"

namespace ha {

// A summary of an item for comparisons, host order, 24 bytes.
struct ConsolidatedAttributes {
  uint32_t type;
  uint32_t creator;
  uint32_t userID;
  uint32_t groupID;
  uint32_t permissions;  // user-access byte << 16 | mode
  uint16_t finderFlags;
  uint16_t attributes;   // kConsolidated* bits
};
static_assert(sizeof(ConsolidatedAttributes) == 24);

inline constexpr uint16_t kConsolidatedLocked = 0x0001;
inline constexpr uint16_t kConsolidatedPackage = 0x0002;
inline constexpr uint16_t kConsolidatedHardLinked = 0x0004;
inline constexpr uint16_t kConsolidatedNoUnlink = 0x0010;
inline constexpr uint16_t kConsolidatedFirmlink = 0x0020;
inline constexpr uint16_t kConsolidatedDataVault = 0x0040;
inline constexpr uint16_t kConsolidatedTracked = 0x0080;
// Bits 8-11 carry BSD flags 0x1-0x8, bits 12-15 BSD flags 0x10000-0x80000.

// Result bits of compareConsolidatedAttribs (and the mask bits that select them).
inline constexpr uint32_t kDiffFinderFlags = 0x001;
inline constexpr uint32_t kDiffType = 0x002;
inline constexpr uint32_t kDiffCreator = 0x004;
inline constexpr uint32_t kDiffOwner = 0x008;
inline constexpr uint32_t kDiffGroup = 0x010;
inline constexpr uint32_t kDiffLocked = 0x080;
inline constexpr uint32_t kDiffPermissions = 0x100;
inline constexpr uint32_t kDiffAttributes = 0x200;
inline constexpr uint32_t kDefaultCompareMask = 0x7FF;

// A label colour, components 0...1.
struct RGBAColor {
  double red, green, blue, alpha;
  friend bool operator==(const RGBAColor&, const RGBAColor&) = default;
};

// The item's type as the BSD state bits record it.
enum class BSDFileType : uint8_t { Unknown, Other, Regular, Directory, SymbolicLink };

}  // namespace ha

class FileAttributeInfo : public ha::Archivable {
 public:
  static constexpr const char* kClassName = "FileAttributeInfo";

  // State bits (stateFlags).
  enum StateBit : uint16_t {
    kResolved = 0x0001,
    kPackage = 0x0002,
    kPackageSizeCalculated = 0x0004,
    kSymLink = 0x0008,
    kHasBSDDate = 0x0010,
    kEmptyFinderComment = 0x0020,
    kEmptyExtendedAttributes = 0x0040,
    kEmptyACL = 0x0080,
    kTreatAsFolder = 0x0100,
    kProxy = 0x0200,
    kEmptyFinderTags = 0x0400,
    kShouldBeDeleted = 0x0800,
    kTypeOther = 0x1000,
    kTypeRegular = 0x2000,
    kTypeDirectory = 0x4000,
    kTypeSymLink = 0x8000,
  };

  // ---- The fields ----
  ha::FSCatalogInfo catalog{};
  int64_t bsdTime = 0;  // the stat record's modification time, with kHasBSDDate
  std::optional<std::string> parentPath;
  std::optional<std::string> name;
  std::optional<double> packageDate;  // a package's aggregate date, once read
  uint32_t bsdFlags = 0;
  uint16_t stateFlags = 0;
  uint16_t linkCount = 0;  // files only
  uint64_t inodeNumber = 0;
  // Digests as a collection took them; none where it did not ask or the item has none.
  std::optional<ha::Bytes> commentDigest;
  std::optional<ha::Bytes> aclDigest;
  std::optional<ha::Bytes> attributesDigest;
  std::optional<ha::Value::Array> finderTags;

  // ---- Building from records already read ----
  // From a catalog record, an optional stat record and a package flag (none: not known);
  // the catalog builders' Finder-info rules applied (a link keeps its stored type).
  static FileAttributeInfo fromCatalog(const std::optional<std::string>& parentPath, const ha::FSCatalogInfo& catalog,
                                       const ha::VL64_64_stat* lstatInfo, std::optional<bool> isPackage,
                                       const std::string& name);
  // The BSD facts of a stat record: type, mode, flags, links, inode and time.
  void applyStat(const ha::VL64_64_stat& st);
  // A link's Finder type left over from an item that is no link any more goes.
  void removeStaleLinkType();

  // ---- Equality and the archive (sequential, ten objects) ----
  // The archive's equality (isEqual:): the catalog record's bytes and the name.
  friend bool operator==(const FileAttributeInfo& a, const FileAttributeInfo& b);
  bool isEqualTo(const ha::Archivable& other) const override;
  // Registers the class with the archive codec (once; later calls do nothing).
  static bool registerArchiveClass();
  std::string archiveClassName() const override { return kClassName; }
  // The ten objects in archive order, and a record from them (nothing when malformed).
  std::vector<ha::Value> archiveObjects() const;
  static std::optional<FileAttributeInfo> fromArchiveObjects(const std::vector<ha::Value>& objects);

  // ---- Comparison and summary (file_attribute_summary.cpp) ----
  ha::ConsolidatedAttributes consolidatedAttribs() const;
  void setConsolidatedAttributes(const ha::ConsolidatedAttributes& attributes);
  // The difference bits of two records under `mask` (a missing side counts as all zeros).
  static uint32_t compareConsolidatedAttribs(const ha::ConsolidatedAttributes* a, const ha::ConsolidatedAttributes* b,
                                             uint32_t mask = ha::kDefaultCompareMask);
  // Both missing: equal; one missing: different; else byte equality.
  static bool compareDigestValue(const std::optional<ha::Bytes>& a, const std::optional<ha::Bytes>& b);
  std::optional<std::string> fileBSDFlagsAsString() const;
  std::string filePermissionsString() const;
  std::optional<ha::RGBAColor> fileLabelColor() const;

  // ---- State bits ----
  bool stateBit(StateBit bit) const { return (stateFlags & bit) != 0; }
  void setStateBit(StateBit bit, bool on);
  bool fileIsResolved() const { return stateBit(kResolved); }
  void setFileIsResolved(bool on) { setStateBit(kResolved, on); }
  bool fileIsPackage() const;
  void setFileIsPackage(bool on) { setStateBit(kPackage, on); }
  bool packageSizeCalculated() const { return stateBit(kPackageSizeCalculated); }
  void setPackageSizeCalculated(bool on) { setStateBit(kPackageSizeCalculated, on); }
  bool fileIsSymLink() const;
  void setFileIsSymLink(bool on);  // YES also sets the alias Finder flag
  bool hasBSDDate() const { return stateBit(kHasBSDDate); }
  void setHasBSDDate(bool on) { setStateBit(kHasBSDDate, on); }
  bool hasEmptyFinderComment() const { return stateBit(kEmptyFinderComment); }
  void setHasEmptyFinderComment(bool on) { setStateBit(kEmptyFinderComment, on); }
  bool hasEmptyExtendedAttributes() const { return stateBit(kEmptyExtendedAttributes); }
  void setHasEmptyExtendedAttributes(bool on) { setStateBit(kEmptyExtendedAttributes, on); }
  bool hasEmptyACL() const { return stateBit(kEmptyACL); }
  bool treatAsFolder() const { return stateBit(kTreatAsFolder); }
  void setTreatAsFolder(bool on) { setStateBit(kTreatAsFolder, on); }
  ha::BSDFileType bsdFileType() const;
  // Sets the type bit, the folder node flag (directory only) and the link state.
  void setBSDFileType(ha::BSDFileType type);

  // ---- Derived properties ----
  uint16_t fileFinderFlags() const;
  void setFileFinderFlags(uint16_t flags);
  uint32_t fileHFSType() const;     // "fold" for a folder not typed "lcmt"
  uint32_t fileHFSCreator() const;  // "????" for a folder not created by "rhap"
  std::string fileHFSTypeStr() const;
  std::string fileHFSCreatorStr() const;
  bool fileIsLocalMount() const;  // type "lcmt"
  bool fileIsApplication() const;
  bool fileIsDirectory() const;
  bool fileIsAlias() const;
  bool fileIsLocked() const { return (catalog.nodeFlags & 0x0001) != 0; }
  void setFileIsLocked(bool on);
  // Dates in seconds since 2001; nothing for an empty date.
  std::optional<double> fileCreationDate() const;
  std::optional<double> fileAttributesDate() const;
  std::optional<double> fileModificationDateDirect() const;
  // A package's aggregate date once read (readPackageAggregate), else the item's own.
  std::optional<double> fileModificationDate() const;
  void setFileCreationDate(std::optional<double> date);
  void setFileModificationDate(std::optional<double> date);
  void setFileAttributesDate(std::optional<double> date);
  bool fileIsHardLinked() const;
  uint64_t fileINode() const;
  uint32_t fileValence() const;
  uint64_t fileSizeDirect() const;
  uint64_t fileSize() const;  // a package's aggregate size once read
  // "NSFileTypeSymbolicLink", "NSFileTypeDirectory", "NSFileTypeRegular", ...; none when
  // the state bits do not say (the item is asked: file_attribute_read.h).
  std::optional<std::string> fileTypeFromState() const;
  uint32_t filePosixPermissions() const;
  void setFilePosixPermissions(uint32_t permissions);
  bool isInvisible() const;
  std::optional<std::string> fileFullPath() const;
  void setFileFullPath(const std::optional<std::string>& path);
  void replaceParentPathRoot(const std::string& root, const std::string& with);
  // The kind shown for the record, from the document kind the item's path gave (none when
  // it gave none).
  std::string fileKind(const std::optional<std::string>& documentKind = std::nullopt) const;
};
