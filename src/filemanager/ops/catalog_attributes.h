#pragma once
// The platform's attribute-list call, emulated over the store, and the catalog information
// record built from its reply. Reads by path build one request from the catalog bitmap,
// ask the store for the item as the call would answer, and decode the reply; the catalog
// call (by reference, the bulk read) is the same emulation with the volume added, so every
// route reads one metadata snapshot the same way. None of these touch the last error or
// the audit trail.
#include <cstdint>
#include <cstring>
#include <string>

#include "filemanager/macfs/native_records.h"
#include "filemanager/macfs/store.h"

namespace ha::ops {

// The catalog bitmap.
inline constexpr uint32_t kFSCatInfoTextEncoding = 0x1;
inline constexpr uint32_t kFSCatInfoNodeFlags = 0x2;
inline constexpr uint32_t kFSCatInfoVolume = 0x4;
inline constexpr uint32_t kFSCatInfoParentDirID = 0x8;
inline constexpr uint32_t kFSCatInfoNodeID = 0x10;
inline constexpr uint32_t kFSCatInfoCreateDate = 0x20;
inline constexpr uint32_t kFSCatInfoContentMod = 0x40;
inline constexpr uint32_t kFSCatInfoAttrMod = 0x80;
inline constexpr uint32_t kFSCatInfoAccessDate = 0x100;
inline constexpr uint32_t kFSCatInfoBackupDate = 0x200;
inline constexpr uint32_t kFSCatInfoPermissions = 0x400;
inline constexpr uint32_t kFSCatInfoFinderInfo = 0x800;
inline constexpr uint32_t kFSCatInfoFinderXInfo = 0x1000;
inline constexpr uint32_t kFSCatInfoValence = 0x2000;
inline constexpr uint32_t kFSCatInfoDataSizes = 0x4000;
inline constexpr uint32_t kFSCatInfoRsrcSizes = 0x8000;
inline constexpr uint32_t kFSCatInfoUserPrivs = 0x20000;
inline constexpr uint32_t kFSCatInfoUserAccess = 0x80000;

// nodeFlags and Finder flags.
inline constexpr uint16_t kNodeLocked = 0x0001;
inline constexpr uint16_t kNodeIsDirectory = 0x0010;
inline constexpr uint16_t kNodeHardLinks = 0x0100;
inline constexpr uint16_t kFinderIsAlias = 0x8000;
inline constexpr uint16_t kFinderIsInvisible = 0x4000;
// "slnk" and "rhap": the type and creator of a symbolic link, as the record holds them.
inline constexpr uint32_t kSymbolicLinkType = 0x736C6E6B;
inline constexpr uint32_t kSymbolicLinkCreator = 0x72686170;
// The type code and the Finder flags as the record's Finder info holds them (host order).
inline uint32_t finderTypeOf(const FSCatalogInfo& record) {
  uint32_t type;
  std::memcpy(&type, record.finderInfo, 4);
  return type;
}
inline uint16_t finderFlagsOf(const FSCatalogInfo& record) {
  uint16_t flags;
  std::memcpy(&flags, record.finderInfo + 8, 2);
  return flags;
}

// Attributes of the request, by group.
inline constexpr uint32_t ATTR_CMN_OBJTYPE = 0x8;
inline constexpr uint32_t ATTR_CMN_SCRIPT = 0x100;
inline constexpr uint32_t ATTR_CMN_CRTIME = 0x200;
inline constexpr uint32_t ATTR_CMN_MODTIME = 0x400;
inline constexpr uint32_t ATTR_CMN_CHGTIME = 0x800;
inline constexpr uint32_t ATTR_CMN_ACCTIME = 0x1000;
inline constexpr uint32_t ATTR_CMN_BKUPTIME = 0x2000;
inline constexpr uint32_t ATTR_CMN_FNDRINFO = 0x4000;
inline constexpr uint32_t ATTR_CMN_OWNERID = 0x8000;
inline constexpr uint32_t ATTR_CMN_GRPID = 0x10000;
inline constexpr uint32_t ATTR_CMN_ACCESSMASK = 0x20000;
inline constexpr uint32_t ATTR_CMN_FLAGS = 0x40000;
inline constexpr uint32_t ATTR_CMN_USERACCESS = 0x200000;
inline constexpr uint32_t ATTR_CMN_FILEID = 0x2000000;
inline constexpr uint32_t ATTR_CMN_PARENTID = 0x4000000;
inline constexpr uint32_t ATTR_CMN_RETURNED_ATTRS = 0x80000000;
inline constexpr uint32_t ATTR_DIR_LINKCOUNT = 0x1;
inline constexpr uint32_t ATTR_DIR_ENTRYCOUNT = 0x2;
inline constexpr uint32_t ATTR_FILE_LINKCOUNT = 0x1;
inline constexpr uint32_t ATTR_FILE_DATALENGTH = 0x200;
inline constexpr uint32_t ATTR_FILE_DATAALLOCSIZE = 0x400;
inline constexpr uint32_t ATTR_FILE_RSRCLENGTH = 0x1000;
inline constexpr uint32_t ATTR_FILE_RSRCALLOCSIZE = 0x2000;

// Object types of the reply.
inline constexpr uint32_t kObjectRegular = 1, kObjectFolder = 2, kObjectBlock = 3, kObjectCharacter = 4,
                          kObjectLink = 5, kObjectSocket = 6, kObjectFifo = 7;

// The three groups a request uses (the volume and fork groups are always 0).
struct AttributeRequest {
  uint32_t common = 0, directory = 0, file = 0;
  friend bool operator==(const AttributeRequest&, const AttributeRequest&) = default;
};

// The reply as values; `returned` says which of the requested attributes are valid, the
// others read 0. Folder attributes come only for a folder, file attributes for anything else.
struct AttributeReply {
  AttributeRequest returned;
  uint32_t objectType = 0;
  uint32_t script = 0;
  macfs::Timestamp created, modified, changed, accessed, backup;
  macfs::FinderInfo finderInfo{};  // as stored: big-endian
  uint32_t owner = 0, group = 0, accessMask = 0, flags = 0, userAccess = 0;
  uint64_t fileID = 0, parentID = 0;  // catalog IDs: the volume's root folder 2, its parent 1
  uint32_t linkCount = 0, entryCount = 0;
  uint64_t dataLength = 0, dataAllocSize = 0, rsrcLength = 0, rsrcAllocSize = 0;
};

// Where items are: found once for the items of one folder, or per item when not given.
struct VolumeFacts {
  uint64_t device = 0;
  uint64_t rootInode = 0;
  int16_t refNum = 0;
};

// contructAttributeListRequest:forInfo:. The request for the bitmap and the size of a reply
// buffer that holds it for a folder or a file (28 bytes of head, then each attribute).
uint32_t contructAttributeListRequest(AttributeRequest* request, uint32_t bitmap);

// The request of contructAttributeListRequest less what decoding the bitmap's record never
// reads: the caller's access (three kernel checks per item) unless user privileges are asked.
AttributeRequest attributeRequestFor(uint32_t bitmap);

// What a caller has read of the item already (a bulk read: per entry, and the folder once for
// its entries), used instead of asking the store again.
struct KnownFacts {
  const macfs::EntryFacts* entry = nullptr;
  const macfs::Result<macfs::ItemStatus>* parent = nullptr;
};

// getattrlist on `path` without following a final link, invalid attributes packed as 0.
// Fields the volume cannot supply (the script, an absent backup date, a folder's link
// count beyond 1: a Linux folder counts its subfolders there) are not returned. Darwin errno.
macfs::Result<AttributeReply> getAttributeList(macfs::Store& store, const std::string& path,
                                               const AttributeRequest& request, const VolumeFacts* volume = nullptr,
                                               KnownFacts known = {});

// interpretInfo:fromAttributList:toCatalogInfoRec:. Fills the record's fields the bitmap
// names (and the folder and symbolic-link markings whatever it names) from the reply.
void interpretInfo(uint32_t bitmap, const AttributeReply& reply, FSCatalogInfo* record);

// The stored 32 Finder-info bytes into the record's halves the bitmap names, with the
// folder, symbolic-link and "slnk" rules (a link keeps the record's type and creator and
// adds its Finder flags to the record's).
void finderInfoIntoRecord(uint32_t bitmap, const macfs::FinderInfo& stored, bool isFolder, bool isLink,
                          FSCatalogInfo* record);
// A symbolic link's record without the marks every read of a link adds (type and creator,
// which the read shows as "slnk" and "rhap" whatever is stored, and the alias flag): what
// the link's own Finder info holds, so that writing it back adds nothing the link lacked.
void withoutLinkMarks(FSCatalogInfo* record);

// The record's halves the bitmap names into the stored bytes, the other half kept.
void finderInfoFromRecord(uint32_t bitmap, const FSCatalogInfo& record, bool isFolder, macfs::FinderInfo* stored);

// The platform's catalog call for the item at `path`: the attribute list of the bitmap,
// decoded, with the volume's reference number. A classic code (0 on success).
struct CatalogCall {
  int16_t code = 0;
  FSCatalogInfo record{};
};
CatalogCall catalogInfoOfPath(macfs::Store& store, const std::string& path, uint32_t bitmap,
                              const VolumeFacts* volume = nullptr, KnownFacts known = {});

// The classic code of a Darwin errno, as a catalog call returns it.
int16_t classicCode(int darwinErrno);

// The volume facts of the item at `path` (a Darwin errno on failure).
macfs::Result<VolumeFacts> volumeFactsOf(macfs::Store& store, const std::string& path);

}  // namespace ha::ops
