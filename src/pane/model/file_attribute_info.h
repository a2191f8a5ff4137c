#pragma once
// FileAttributeInfo: one file-system item as a sync engine sees it. The 148-byte catalog
// record, a few BSD facts from lstat, the parent path and name, state bits, and digests of
// the Finder comment, extended attributes and ACL text computed on first use. It is built
// from a file manager's collected information (or from a catalog record plus a stat
// record), applied to another path, summarised in a ConsolidatedAttributes record and
// archived in the sequential archive as class "FileAttributeInfo" (ten objects).
//
// The record reaches its items through the file manager that made it (the synthesizer,
// held weakly: it must outlive nothing), else the process-wide one. Finder information
// inside the catalog record stays in host order, here and in the archive.
//
// Thread safety: a record is a plain object used by one thread at a time, except that the
// path and name, the date setters, the package date and the digests are guarded by the
// record's own recursive lock, and a copy takes it too.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "filemanager/macfs/native_records.h"

class VLFileManager;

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

  // State bits (stateFlags()).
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

  // ---- Creation ----
  // Collects the item at `path` (flags AND 7 select the ACL, attribute and comment
  // digests). Nothing when either argument is missing or the collection fails.
  static std::shared_ptr<FileAttributeInfo> fileAttributesInfoFromSynthesiser(
      const std::shared_ptr<VLFileManager>& synthesizer, const std::optional<std::string>& path,
      uint32_t auxCollectionFlags = 0);
  // From a catalog record and an HFS name; the path as given, or made from the reference.
  // The item is lstat'ed by path and its package state asked of the file manager.
  static std::shared_ptr<FileAttributeInfo> fileAttributesInfoFromSynthesiser(
      const std::shared_ptr<VLFileManager>& synthesizer, const ha::FSRef& ref, const ha::FSCatalogInfo& catalog,
      const HFSUniStr255& name, const std::optional<std::string>& path);
  // From a catalog record, an optional stat record and a package flag; the parent path
  // made from the reference.
  static std::shared_ptr<FileAttributeInfo> fileAttributesInfoFromSynthesiser(
      const std::shared_ptr<VLFileManager>& synthesizer, const ha::FSRef& ref, const ha::FSCatalogInfo& catalog,
      const ha::VL64_64_stat* lstatInfo, bool isPackage, const std::string& name);
  // The same with the parent path given.
  static std::shared_ptr<FileAttributeInfo> fileAttributesInfoFromSynthesiser(
      const std::shared_ptr<VLFileManager>& synthesizer, const std::string& parentPath,
      const ha::FSCatalogInfo& catalog, const ha::VL64_64_stat* lstatInfo, bool isPackage, const std::string& name);

  FileAttributeInfo();  // every field zero
  FileAttributeInfo(const FileAttributeInfo& other);  // copyWithZone:: shares nothing mutable
  FileAttributeInfo& operator=(const FileAttributeInfo&) = delete;
  ~FileAttributeInfo() override;
  std::shared_ptr<FileAttributeInfo> copy() const;

  // ---- The archive (sequential, ten objects) ----
  // Registers the class with the archive codec (once; later calls do nothing).
  static bool registerArchiveClass();
  std::string archiveClassName() const override { return kClassName; }
  bool isEqualTo(const ha::Archivable& other) const override;  // isEqual:
  // The ten objects in archive order, and a record from them (nothing when malformed).
  std::vector<ha::Value> archiveObjects() const;
  static std::shared_ptr<FileAttributeInfo> fromArchiveObjects(const std::vector<ha::Value>& objects);

  // ---- Reading and writing the item ----
  [[nodiscard]] bool getFileInfoAtPath(const std::string& path, uint32_t auxCollectionFlags = 0);
  // setFileInfoAtPath:setMembership:setPermissions:setComments:setACLs:setEAs:usingFileManager:.
  // Other forms: membership and permissions YES, comments and ACLs NO, attributes YES.
  [[nodiscard]] bool setFileInfoAtPath(const std::string& path, bool setMembership = true, bool setPermissions = true,
                                       bool setComments = false, bool setACLs = false, bool setEAs = true,
                                       VLFileManager* fileManager = nullptr);
  [[nodiscard]] bool setFinderInfoAtPath(const std::optional<std::string>& path, VLFileManager* fileManager = nullptr);
  // The synthesizer when it is still there, else the process-wide manager.
  std::shared_ptr<VLFileManager> fileManager() const;
  void setSynthesizer(const std::shared_ptr<VLFileManager>& synthesizer) { synthesizer_ = synthesizer; }

  int16_t errorCode() const { return errCode_; }
  void setErrorCode(int16_t code) { errCode_ = code; }
  void clearError() { errCode_ = 0; }

  // ---- Comparison and summary ----
  ha::ConsolidatedAttributes consolidatedAttribs();
  void setConsolidatedAttributes(const ha::ConsolidatedAttributes& attributes);
  // The difference bits of two records under `mask` (a missing side counts as all zeros).
  static uint32_t compareConsolidatedAttribs(const ha::ConsolidatedAttributes* a, const ha::ConsolidatedAttributes* b,
                                             uint32_t mask = ha::kDefaultCompareMask);
  uint32_t compareConsolidatedAttribs(FileAttributeInfo* other, uint32_t mask = ha::kDefaultCompareMask);
  // Both missing: equal; one missing: different; else byte equality.
  static bool compareDigestValue(const std::optional<ha::Bytes>& a, const std::optional<ha::Bytes>& b);
  bool isEqualToFinderCommentDigestValue(const std::optional<ha::Bytes>& digest);
  bool isEqualToExtendedAttributesDigestValue(const std::optional<ha::Bytes>& digest);
  bool isEqualToACLAsStringDigestValue(const std::optional<ha::Bytes>& digest);

  // ---- Raw fields ----
  ha::FSCatalogInfo* fileCatalogInfoPtr() { return &catInfo_; }
  const ha::FSCatalogInfo& catalogInfo() const { return catInfo_; }
  uint8_t* finderInfoPtr() { return catInfo_.finderInfo; }
  uint16_t stateFlags() const { return stateFlags_; }
  bool stateBit(StateBit bit) const { return (stateFlags_ & bit) != 0; }
  void setStateBit(StateBit bit, bool on);
  int64_t bsdTime() const { return bsdTime_; }
  uint16_t linkCount() const { return linkCount_; }
  uint64_t inodeNumber() const { return inodeNumber_; }

  // ---- State accessors ----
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
  void setHasEmptyACL(bool on) { setStateBit(kEmptyACL, on); }
  bool treatAsFolder() const { return stateBit(kTreatAsFolder); }
  void setTreatAsFolder(bool on) { setStateBit(kTreatAsFolder, on); }
  bool isProxy() const { return stateBit(kProxy); }
  void setIsProxy(bool on) { setStateBit(kProxy, on); }
  bool hasEmptyFinderTags() const { return stateBit(kEmptyFinderTags); }
  void setHasEmptyFinderTags(bool on) { setStateBit(kEmptyFinderTags, on); }
  bool shouldBeDeleted() const { return stateBit(kShouldBeDeleted); }
  void setShouldBeDeleted(bool on) { setStateBit(kShouldBeDeleted, on); }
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
  uint32_t userID() const { return catInfo_.permissions.userID; }
  void setUserID(uint32_t id) { catInfo_.permissions.userID = id; }
  uint32_t groupID() const { return catInfo_.permissions.groupID; }
  void setGroupID(uint32_t id) { catInfo_.permissions.groupID = id; }
  uint8_t userAccess() const { return catInfo_.permissions.userAccess; }
  void setUserAccess(uint8_t access) { catInfo_.permissions.userAccess = access; }
  uint16_t mode() const { return catInfo_.permissions.mode; }
  void setMode(uint16_t mode) { catInfo_.permissions.mode = mode; }
  std::string userName() const;   // the owner's account name, else "(uid)"
  std::string groupName() const;  // the group's name, else "(gid)"
  bool fileIsLocalMount() const;  // type "lcmt"
  bool fileIsApplication() const;
  bool fileIsDirectory() const;
  bool fileIsAlias() const;
  bool fileIsLocked() const { return (catInfo_.nodeFlags & 0x0001) != 0; }
  void setFileIsLocked(bool on);
  // Dates in seconds since 2001; nothing for an empty date.
  std::optional<double> fileCreationDate() const;
  std::optional<double> fileAttributesDate() const;
  std::optional<double> fileModificationDateDirect() const;
  std::optional<double> fileModificationDate();  // a package's aggregate date
  void setFileCreationDate(std::optional<double> date);
  void setFileModificationDate(std::optional<double> date);
  void setFileAttributesDate(std::optional<double> date);
  // Stores a package's aggregate (a package only, date and size given) and caches it.
  void setPackageAggregate(std::optional<double> date, std::optional<uint64_t> size, std::optional<uint32_t> valence);
  bool fileIsHardLinked() const;
  void setFileIsHardLinked(bool on);  // a proxy that is not a folder only
  bool fileIsFirmlink() const { return (uFlags_ & 0x800000) != 0; }
  uint64_t fileINode() const;
  uint32_t fileValence() const;
  uint64_t fileSizeDirect() const;
  uint64_t fileSize();  // a package's aggregate size
  void setFileSize(uint64_t size);
  // "NSFileTypeSymbolicLink", "NSFileTypeDirectory", "NSFileTypeRegular", ...
  std::string fileType() const;
  uint32_t fileBSDFlags() const { return uFlags_; }
  void setFileBSDFlags(uint32_t flags) { uFlags_ = flags; }
  std::optional<std::string> fileBSDFlagsAsString() const;
  uint32_t filePosixPermissions() const;
  void setFilePosixPermissions(uint32_t permissions);
  std::string filePermissionsString() const;
  bool isWritable() const;
  bool isReadable() const;
  bool isExecutable() const;
  bool isInvisible() const;
  std::optional<std::string> fileFullPath() const;
  void setFileFullPath(const std::optional<std::string>& path);
  std::optional<std::string> fileParentPath() const;
  void setFileParentPath(const std::optional<std::string>& path);
  std::optional<std::string> fileFullName() const;
  void setFileFullName(const std::optional<std::string>& name);
  void replaceParentPathRoot(const std::string& root, const std::string& with);
  std::optional<std::string> fileDisplayName() const;
  std::string fileKind() const;
  std::optional<ha::FSRef> fileRefPtr() const;
  std::optional<std::string> fileURL() const;
  std::optional<ha::RGBAColor> fileLabelColor() const;
  int16_t volumeRefNum();
  int32_t fileSystemKind() const;  // file-system ID << 16 | signature; -1 on error
  bool fileIsBusy();

  // ---- Comment, attributes, tags and ACL ----
  std::string finderComment();
  void setFinderComment(const std::string& comment);
  std::optional<ha::Value> extendedAttributes();  // a dictionary of data values
  void setExtendedAttributes(const std::optional<ha::Value>& attributes);
  std::optional<std::string> extendedAttributesSummary();
  ha::Value::Array finderTags();
  void setFinderTags(const ha::Value::Array& tags);
  std::optional<std::string> ACLAsString();
  void setACLFromString(const std::optional<std::string>& text);
  // Digests: the text itself up to 20 bytes, else its SHA-1; empty data for nothing.
  ha::Bytes finderCommentDigestValue();
  void setFinderCommentDigestValue(const std::optional<ha::Bytes>& digest);
  ha::Bytes extendedAttributesDigestValue();
  void setExtendedAttributesDigestValue(const std::optional<ha::Bytes>& digest);
  ha::Bytes ACLAsStringDigestValue();
  void setACLAsStringDigestValue(const std::optional<ha::Bytes>& digest);

 private:
  void applyStat(const ha::VL64_64_stat& st);
  void finishFromCatalog(const ha::VL64_64_stat* st, std::optional<bool> isPackage);
  void removeStaleLinkType();
  // The comment as the item holds it; none when the read failed, with the read's code (a
  // failed read is never taken for "no comment", so nothing is cached from it).
  struct CommentRead {
    std::optional<std::string> text;
    int32_t code = 0;
  };
  CommentRead readFinderComment();
  // Writes `comment` to `path` ("" removes it); 0, or the code of the refused write.
  static int32_t writeFinderComment(VLFileManager& fm, const std::string& path, const std::string& comment);

  std::weak_ptr<VLFileManager> synthesizer_;
  ha::FSCatalogInfo catInfo_{};
  int64_t bsdTime_ = 0;
  std::optional<std::string> parentFullPath_;
  std::optional<std::string> fileName_;
  std::optional<double> filePackageDate_;
  uint32_t uFlags_ = 0;
  uint16_t stateFlags_ = 0;
  int16_t errCode_ = 0;
  uint16_t linkCount_ = 0;
  uint64_t inodeNumber_ = 0;
  std::optional<ha::Bytes> finderCommentDigestValue_;
  std::optional<ha::Bytes> aclDigestValue_;
  std::optional<ha::Bytes> eaDigestValue_;
  std::optional<ha::Value::Array> finderTags_;
  mutable std::recursive_mutex lock_;
};
