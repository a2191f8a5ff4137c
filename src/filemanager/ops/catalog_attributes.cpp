/*
 * Turns a catalog bitmap into an attribute request, answers it from the store's metadata and
 * decodes the answer into a catalog record. catalogInfoOfPath runs the whole chain: volume facts,
 * attributeRequestFor, getAttributeList, then interpretInfo. The reply's returned masks carry
 * validity from one step to the next, so the decoder can tell a real zero from a missing value.
 * Finder info stays big-endian in the reply and is swapped field by field on its way into or out
 * of a record.
 */
#include "filemanager/ops/catalog_attributes.h"

#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <initializer_list>

#include "base/classic_dates.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::ops {
namespace {

// swapFields reverses bytes unconditionally, which is right only where host order differs from the
// stored big-endian order.
static_assert(std::endian::native == std::endian::little, "the record is built in little-endian host order");

// Swaps each field of the given widths in place, from `p` on: big-endian <-> host order.
void swapFields(uint8_t* p, std::initializer_list<int> widths) {
  // The widths must add up to the span meant, since each one moves p past its field. With width 4,
  // the bytes 73 6C 6E 6B become 6B 6E 6C 73, which a little-endian read gives as 0x736C6E6B.
  for (int w : widths) {
    for (int i = 0; i < w / 2; ++i) std::swap(p[i], p[w - 1 - i]);
    p += w;
  }
}

// Copying through memcpy keeps the access valid at any byte offset, whatever the alignment of the
// record's byte arrays.
uint16_t u16At(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void setU16At(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

uint32_t objectTypeOf(const macfs::ItemStatus& s) {
  switch (s.kind) {
    case macfs::ItemKind::File:
      return kObjectRegular;
    case macfs::ItemKind::Directory:
      return kObjectFolder;
    case macfs::ItemKind::SymbolicLink:
      return kObjectLink;
    case macfs::ItemKind::Other:
      break;
  }
  // Reached just for items of kind Other. A mode that matches none of the four special types is
  // reported as a regular file.
  switch (s.mode & S_IFMT) {
    case S_IFBLK:
      return kObjectBlock;
    case S_IFCHR:
      return kObjectCharacter;
    case S_IFSOCK:
      return kObjectSocket;
    case S_IFIFO:
      return kObjectFifo;
    default:
      return kObjectRegular;
  }
}

// Inode numbers are unique only within one device, so both must match.
bool isVolumeRoot(const macfs::ItemStatus& s, const VolumeFacts& v) {
  return s.device == v.device && s.inode == v.rootInode;
}

// The attributes of the owner group: asked by any of node flags, permissions, Finder info
// and user privileges.
constexpr uint32_t kOwnerGroupBits = kFSCatInfoNodeFlags | kFSCatInfoPermissions | kFSCatInfoFinderInfo |
                                     kFSCatInfoUserPrivs;
// Finder info belongs to this group because interpretInfo takes the invisible flag from
// ATTR_CMN_FLAGS, not from the stored Finder bytes alone.
constexpr uint32_t kOwnerGroupAttributes =
    ATTR_CMN_OWNERID | ATTR_CMN_GRPID | ATTR_CMN_ACCESSMASK | ATTR_CMN_FLAGS | ATTR_CMN_USERACCESS;

}  // namespace

int16_t classicCode(int darwinErrno) { return int16_t(VLFileManager::coerceToCarbonErrorCode(darwinErrno)); }

uint32_t contructAttributeListRequest(AttributeRequest* request, uint32_t bitmap) {
  AttributeRequest r;
  r.common = ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_OBJTYPE;
  uint32_t size = 28;
  // One shared bit is enough to add the attributes, and they are added once per call: asking for
  // both Finder halves still adds 32 bytes, not 64.
  auto add = [&](uint32_t bits, uint32_t& group, uint32_t attributes, uint32_t bytes) {
    if (!(bitmap & bits)) return;
    group |= attributes;
    size += bytes;
  };
  add(kFSCatInfoTextEncoding, r.common, ATTR_CMN_SCRIPT, 4);
  add(kFSCatInfoCreateDate, r.common, ATTR_CMN_CRTIME, 16);
  add(kFSCatInfoContentMod, r.common, ATTR_CMN_MODTIME, 16);
  add(kFSCatInfoAttrMod, r.common, ATTR_CMN_CHGTIME, 16);
  add(kFSCatInfoAccessDate, r.common, ATTR_CMN_ACCTIME, 16);
  add(kFSCatInfoBackupDate, r.common, ATTR_CMN_BKUPTIME, 16);
  add(kFSCatInfoFinderInfo | kFSCatInfoFinderXInfo, r.common, ATTR_CMN_FNDRINFO, 32);
  // Five attributes of 4 bytes each, counted whole even when just one of the four bits asks for
  // them.
  add(kOwnerGroupBits, r.common, kOwnerGroupAttributes, 20);
  add(kFSCatInfoNodeID, r.common, ATTR_CMN_FILEID, 8);
  add(kFSCatInfoParentDirID, r.common, ATTR_CMN_PARENTID, 8);
  // The size covers a folder and a file at once, so both link counts are added although a reply
  // fills one of them. Node flags alone give 28 + 20 + 4 + 4 = 56.
  add(kFSCatInfoNodeFlags, r.directory, ATTR_DIR_LINKCOUNT, 4);
  add(kFSCatInfoNodeFlags, r.file, ATTR_FILE_LINKCOUNT, 4);
  add(kFSCatInfoValence, r.directory, ATTR_DIR_ENTRYCOUNT, 4);
  add(kFSCatInfoDataSizes, r.file, ATTR_FILE_DATALENGTH | ATTR_FILE_DATAALLOCSIZE, 16);
  add(kFSCatInfoRsrcSizes, r.file, ATTR_FILE_RSRCLENGTH | ATTR_FILE_RSRCALLOCSIZE, 16);
  *request = r;
  return size;
}

AttributeRequest attributeRequestFor(uint32_t bitmap) {
  AttributeRequest request;
  contructAttributeListRequest(&request, bitmap);
  if (!(bitmap & kFSCatInfoUserPrivs)) request.common &= ~ATTR_CMN_USERACCESS;
  return request;
}

namespace {

macfs::Result<VolumeFacts> volumeFactsFrom(const macfs::Result<macfs::MountedVolume>& v) {
  if (!v) return macfs::Failure{v.error()};
  return VolumeFacts{v->device, v->rootInode, v->refNum};
}

}  // namespace

macfs::Result<VolumeFacts> volumeFactsOf(macfs::Store& store, const std::string& path) {
  return volumeFactsFrom(store.volumeContaining(path));
}

namespace {

// The volume of the item at `path`: the one read with its facts where they are known, which
// is the very item's (its path is not looked at again, and may name another item by then).
macfs::Result<VolumeFacts> volumeOfItem(macfs::Store& store, const std::string& path, KnownFacts known) {
  return known.entry && known.entry->volume ? volumeFactsFrom(*known.entry->volume) : volumeFactsOf(store, path);
}

}  // namespace

macfs::Result<AttributeReply> getAttributeList(macfs::Store& store, const std::string& path,
                                               const AttributeRequest& request, const VolumeFacts* volume,
                                               KnownFacts known) {
  // Holds a fresh read for the whole call, so that m can refer either to it or to the caller's
  // facts without a copy.
  std::optional<macfs::Result<macfs::ItemMetadata>> read;
  if (!known.entry) read = store.metadata(macfs::Item::atPath(path), macfs::LinkMode::Link);
  const macfs::Result<macfs::ItemMetadata>& m = known.entry ? known.entry->metadata : *read;
  if (!m) return macfs::Failure{m.error()};
  const macfs::ItemStatus& s = m->status;
  AttributeReply r;
  r.objectType = objectTypeOf(s);
  const bool folder = r.objectType == kObjectFolder;
  auto& common = r.returned.common;
  common = request.common & (ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_OBJTYPE);
  // The fill step runs only for an attribute that was asked for, so lookups inside it cost nothing
  // otherwise. When it returns false the returned bit stays clear, and the call as a whole still
  // succeeds. The fills that cannot fail assign and then yield true through the comma operator.
  auto give = [&](uint32_t& returned, uint32_t asked, uint32_t attribute, auto&& fill) {
    if (!(asked & attribute)) return;
    if (fill()) returned |= attribute;
  };
  const uint32_t asked = request.common;
  give(common, asked, ATTR_CMN_CRTIME, [&] { return r.created = m->creationDate, true; });
  give(common, asked, ATTR_CMN_MODTIME, [&] { return r.modified = s.modified, true; });
  give(common, asked, ATTR_CMN_CHGTIME, [&] { return r.changed = s.changed, true; });
  give(common, asked, ATTR_CMN_ACCTIME, [&] { return r.accessed = s.accessed, true; });
  give(common, asked, ATTR_CMN_BKUPTIME, [&] {
    if (m->backupDate) r.backup = *m->backupDate;
    return m->backupDate.has_value();
  });
  // An item with no stored Finder info still counts as returned, with 32 zero bytes, so the
  // decoder takes its normal path.
  give(common, asked, ATTR_CMN_FNDRINFO, [&] { return r.finderInfo = m->finderInfo.value_or(macfs::FinderInfo{}), true; });
  give(common, asked, ATTR_CMN_OWNERID, [&] { return r.owner = s.userID, true; });
  give(common, asked, ATTR_CMN_GRPID, [&] { return r.group = s.groupID, true; });
  give(common, asked, ATTR_CMN_ACCESSMASK, [&] { return r.accessMask = s.mode, true; });
  give(common, asked, ATTR_CMN_FLAGS, [&] { return r.flags = m->flags, true; });
  give(common, asked, ATTR_CMN_USERACCESS, [&] {
    // A failed access lookup only leaves this attribute out; it does not fail the read.
    auto access = known.entry && known.entry->access ? *known.entry->access : store.userAccess(path);
    if (access) r.userAccess = *access;
    return access.ok();
  });
  // Volume facts are needed here just to recognise the root folder. If they cannot be found, vf
  // stays null and the IDs fall back to plain inode numbers.
  if (asked & (ATTR_CMN_FILEID | ATTR_CMN_PARENTID)) {
    std::optional<VolumeFacts> found;
    if (!volume)
      if (auto v = volumeOfItem(store, path, known)) found = *v;
    const VolumeFacts* vf = volume ? volume : found ? &*found : nullptr;
    const bool root = vf && isVolumeRoot(s, *vf);
    // With a root folder of inode 256, the root itself gets file ID 2 and parent ID 1, while an
    // item of inode 300 directly inside it gets 300 and 2.
    give(common, asked, ATTR_CMN_FILEID, [&] { return r.fileID = root ? macfs::kRootFolderID : s.inode, true; });
    give(common, asked, ATTR_CMN_PARENTID, [&] {
      // The root is answered before any parent lookup, because its path's parent lies outside the
      // volume's own catalog numbering.
      if (root) return r.parentID = macfs::kRootParentID, true;
      auto parent = known.parent ? *known.parent : store.itemStatus(macfs::splitPath(path).parent);
      // An unreadable parent leaves the attribute unreturned, and interpretInfo then writes a
      // parent ID of 0.
      if (!parent) return false;
      r.parentID = vf && isVolumeRoot(*parent, *vf) ? macfs::kRootFolderID : parent->inode;
      return true;
    });
  }
  if (folder) {
    // A Linux folder's link count counts its subfolders; it has exactly one name.
    give(r.returned.directory, request.directory, ATTR_DIR_LINKCOUNT, [&] { return r.linkCount = 1, true; });
    give(r.returned.directory, request.directory, ATTR_DIR_ENTRYCOUNT, [&] {
      auto n = store.entryCount(path);
      if (n) r.entryCount = *n;
      return n.ok();
    });
  } else {
    auto& file = r.returned.file;
    give(file, request.file, ATTR_FILE_LINKCOUNT, [&] { return r.linkCount = s.linkCount, true; });
    give(file, request.file, ATTR_FILE_DATALENGTH, [&] { return r.dataLength = s.size, true; });
    // Blocks are counted in units of 512 bytes, so 8 blocks make 4096 bytes; a sparse file can
    // therefore show less here than its length.
    give(file, request.file, ATTR_FILE_DATAALLOCSIZE, [&] { return r.dataAllocSize = s.blocks * 512, true; });
    // One lookup serves both fork sizes, and if it fails neither is marked as returned.
    if (request.file & (ATTR_FILE_RSRCLENGTH | ATTR_FILE_RSRCALLOCSIZE)) {
      auto sizes = known.entry && known.entry->resourceFork ? *known.entry->resourceFork : store.resourceForkSizes(path);
      give(file, request.file, ATTR_FILE_RSRCLENGTH, [&] { return sizes && (r.rsrcLength = sizes->logical, true); });
      give(file, request.file, ATTR_FILE_RSRCALLOCSIZE,
           [&] { return sizes && (r.rsrcAllocSize = sizes->physical, true); });
    }
  }
  return r;
}

void finderInfoIntoRecord(uint32_t bitmap, const macfs::FinderInfo& stored, bool isFolder, bool isLink,
                          FSCatalogInfo* record) {
  // The swaps work on a copy, so the caller's stored bytes keep their big-endian order.
  macfs::FinderInfo b = stored;
  if (bitmap & kFSCatInfoFinderInfo) {
    if (isFolder) {
      // A folder's first half is eight 2-byte fields, where a file's starts with two 4-byte codes.
      // The folder flag must be right, or the wrong bytes get swapped.
      swapFields(b.data(), {2, 2, 2, 2, 2, 2, 2, 2});
      uint32_t first;
      std::memcpy(&first, b.data(), 4);
      if (first == kSymbolicLinkType) {
        std::memset(b.data(), 0, 8);
        setU16At(b.data() + 8, u16At(b.data() + 8) & ~kFinderIsAlias);
      }
      std::memcpy(record->finderInfo, b.data(), 16);
    } else {
      // The flags at offset 8 are put in host order first, because both branches below use them as
      // a number.
      swapFields(b.data() + 8, {2});
      if (isLink) {
        std::memset(b.data(), 0, 8);
      } else {
        // Compared with the stored bytes, where the type reads in plain letter order whatever has
        // been swapped in the copy.
        const bool slnkOnDisk = std::memcmp(stored.data(), "slnk", 4) == 0;
        swapFields(b.data(), {4, 4});
        if (slnkOnDisk) {
          // Without this a file that is no link, but has the link type stored, would look like one
          // to readers of the record. Flags of 0x8400 come out as 0x0400.
          std::memset(b.data(), 0, 8);
          setU16At(b.data() + 8, u16At(b.data() + 8) & ~kFinderIsAlias);
        }
      }
      swapFields(b.data() + 10, {2, 2, 2});
      if (isLink) {
        // Bytes 0 to 7 are left alone because interpretInfo has already put the link's type and
        // creator there. The flags are merged for the same reason: 0x8000 in the record and 0x4000
        // stored give 0xC000.
        std::memcpy(record->finderInfo + 10, b.data() + 10, 6);
        setU16At(record->finderInfo + 8, u16At(record->finderInfo + 8) | u16At(b.data() + 8));
      } else {
        std::memcpy(record->finderInfo, b.data(), 16);
      }
    }
  }
  // Bytes 16 to 31 are untouched by the first half's work, so either half can be asked for alone.
  // Both width lists add up to 16.
  if (bitmap & kFSCatInfoFinderXInfo) {
    if (isFolder)
      swapFields(b.data() + 16, {2, 2, 4, 2, 2, 4});
    else
      swapFields(b.data() + 16, {2, 2, 2, 2, 2, 2, 4});
    std::memcpy(record->extFinderInfo, b.data() + 16, 16);
  }
}

void withoutLinkMarks(FSCatalogInfo* record) {
  std::memset(record->finderInfo, 0, 8);
  // Other Finder flags survive: 0xC000 becomes 0x4000.
  setU16At(record->finderInfo + 8, u16At(record->finderInfo + 8) & ~kFinderIsAlias);
}

void finderInfoFromRecord(uint32_t bitmap, const FSCatalogInfo& record, bool isFolder, macfs::FinderInfo* stored) {
  if (bitmap & kFSCatInfoFinderInfo) {
    std::memcpy(stored->data(), record.finderInfo, 16);
    // Swapping twice with the same widths restores the bytes, so these lists must match the ones
    // in finderInfoIntoRecord and isFolder must be the same both ways. Otherwise a record read and
    // written back would change the stored bytes.
    if (isFolder)
      swapFields(stored->data(), {2, 2, 2, 2, 2, 2, 2, 2});
    else
      swapFields(stored->data(), {4, 4, 2, 2, 2, 2});
  }
  if (bitmap & kFSCatInfoFinderXInfo) {
    std::memcpy(stored->data() + 16, record.extFinderInfo, 16);
    if (isFolder)
      swapFields(stored->data() + 16, {2, 2, 4, 2, 2, 4});
    else
      swapFields(stored->data() + 16, {2, 2, 2, 2, 2, 2, 4});
  }
}

// Expects a zeroed record: several flags are only ever added, and permission fields that were not
// returned are left as they were.
void interpretInfo(uint32_t bitmap, const AttributeReply& reply, FSCatalogInfo* record) {
  const bool folder = reply.objectType == kObjectFolder;
  const bool link = reply.objectType == kObjectLink;
  const auto& got = reply.returned;
  if (folder) record->nodeFlags |= kNodeIsDirectory;
  // The marks must be set before the Finder info is decoded, since finderInfoIntoRecord merges a
  // link's stored flags into what is already in the record.
  if (link) {
    const uint32_t type = kSymbolicLinkType, creator = kSymbolicLinkCreator;
    std::memcpy(record->finderInfo, &type, 4);
    std::memcpy(record->finderInfo + 4, &creator, 4);
    setU16At(record->finderInfo + 8, u16At(record->finderInfo + 8) | kFinderIsAlias);
  }
  // getAttributeList does not supply the script, so its replies give a hint of 0.
  if (bitmap & kFSCatInfoTextEncoding) record->textEncodingHint = (got.common & ATTR_CMN_SCRIPT) ? reply.script : 0;

  // The entries refer straight into the reply and the record, so the loop below writes the
  // record's own date fields.
  struct DateField {
    uint32_t bit, attribute;
    const macfs::Timestamp& value;
    UTCDateTime& field;
  };
  const DateField dates[] = {
      {kFSCatInfoCreateDate, ATTR_CMN_CRTIME, reply.created, record->createDate},
      {kFSCatInfoContentMod, ATTR_CMN_MODTIME, reply.modified, record->contentModDate},
      {kFSCatInfoAttrMod, ATTR_CMN_CHGTIME, reply.changed, record->attributeModDate},
      {kFSCatInfoAccessDate, ATTR_CMN_ACCTIME, reply.accessed, record->accessDate},
      {kFSCatInfoBackupDate, ATTR_CMN_BKUPTIME, reply.backup, record->backupDate},
  };
  for (const auto& d : dates) {
    if (!(bitmap & d.bit)) continue;
    // A date that was not returned becomes a zero field instead of a conversion of the reply's
    // default timestamp.
    d.field = (got.common & d.attribute) ? GU_UTCDateTimeFromUnixTime(d.value.seconds, d.value.nanoseconds)
                                         : UTCDateTime{};
  }

  const bool finderInfoReturned = got.common & ATTR_CMN_FNDRINFO;
  // Asked for but not returned means zeros, which also wipes the link marks set above when the
  // first half is asked for.
  if ((bitmap & kFSCatInfoFinderInfo) && !finderInfoReturned) std::memset(record->finderInfo, 0, 16);
  if ((bitmap & kFSCatInfoFinderXInfo) && !finderInfoReturned) std::memset(record->extFinderInfo, 0, 16);
  if (finderInfoReturned) finderInfoIntoRecord(bitmap, reply.finderInfo, folder, link, record);

  if (bitmap & kOwnerGroupBits) {
    auto& p = record->permissions;
    // Owner and group are fetched for the whole owner group, but they reach the record only when
    // permissions or user privileges are asked for.
    if (bitmap & (kFSCatInfoPermissions | kFSCatInfoUserPrivs)) {
      if (got.common & ATTR_CMN_OWNERID) p.userID = reply.owner;
      if (got.common & ATTR_CMN_GRPID) p.groupID = reply.group;
    }
    const bool flags = got.common & ATTR_CMN_FLAGS;
    if ((bitmap & kFSCatInfoNodeFlags) && flags && (reply.flags & (macfs::kUserImmutable | macfs::kSystemImmutable)))
      record->nodeFlags |= kNodeLocked;
    // Has to follow the Finder info decoding, which overwrites bytes 8 and 9 for anything but a
    // link and would drop this bit.
    if ((bitmap & kFSCatInfoFinderInfo) && flags && (reply.flags & macfs::kUserHidden))
      setU16At(record->finderInfo + 8, u16At(record->finderInfo + 8) | kFinderIsInvisible);
    if (bitmap & kFSCatInfoUserPrivs) {
      if (got.common & ATTR_CMN_USERACCESS) p.userAccess = uint8_t(reply.userAccess);
      if (got.common & ATTR_CMN_ACCESSMASK) p.mode = uint16_t(reply.accessMask);
    } else if ((bitmap & kFSCatInfoPermissions) && (got.common & ATTR_CMN_ACCESSMASK)) {
      p.mode = uint16_t(reply.accessMask);
    }
  }
  // The record's IDs have 32 bits, so just the low half of a 64-bit inode number is kept.
  if (bitmap & kFSCatInfoNodeID) record->nodeID = (got.common & ATTR_CMN_FILEID) ? uint32_t(reply.fileID) : 0;
  if (bitmap & kFSCatInfoParentDirID)
    record->parentDirID = (got.common & ATTR_CMN_PARENTID) ? uint32_t(reply.parentID) : 0;

  // Two or more names set the flag. getAttributeList reports 1 for a folder, so folders read
  // through it do not get it.
  auto hardLinks = [&](bool returned) {
    if (returned && reply.linkCount >= 2)
      record->nodeFlags |= kNodeHardLinks;
    else
      record->nodeFlags &= ~kNodeHardLinks;
  };
  // The masks must be tested in their own group, because bit values overlap: the link count is 0x1
  // in both.
  if (folder) {
    if (bitmap & kFSCatInfoNodeFlags) hardLinks(got.directory & ATTR_DIR_LINKCOUNT);
    if (bitmap & kFSCatInfoValence) record->valence = (got.directory & ATTR_DIR_ENTRYCOUNT) ? reply.entryCount : 0;
  } else {
    if (bitmap & kFSCatInfoNodeFlags) hardLinks(got.file & ATTR_FILE_LINKCOUNT);
    if (bitmap & kFSCatInfoDataSizes) {
      record->dataLogicalSize = (got.file & ATTR_FILE_DATALENGTH) ? reply.dataLength : 0;
      record->dataPhysicalSize = (got.file & ATTR_FILE_DATAALLOCSIZE) ? reply.dataAllocSize : 0;
    }
    if (bitmap & kFSCatInfoRsrcSizes) {
      record->rsrcLogicalSize = (got.file & ATTR_FILE_RSRCLENGTH) ? reply.rsrcLength : 0;
      record->rsrcPhysicalSize = (got.file & ATTR_FILE_RSRCALLOCSIZE) ? reply.rsrcAllocSize : 0;
    }
  }
}

CatalogCall catalogInfoOfPath(macfs::Store& store, const std::string& path, uint32_t bitmap,
                              const VolumeFacts* volume, KnownFacts known) {
  // The record starts zeroed, as interpretInfo requires.
  CatalogCall call;
  std::optional<VolumeFacts> found;
  // Finding the volume here saves getAttributeList a second lookup and makes a failure end the
  // call, where getAttributeList by itself would carry on with plain inode numbers.
  if (!volume && (bitmap & (kFSCatInfoVolume | kFSCatInfoNodeID | kFSCatInfoParentDirID))) {
    auto v = volumeOfItem(store, path, known);
    if (!v) return {classicCode(v.error()), {}};
    found = *v;
    volume = &*found;
  }
  auto reply = getAttributeList(store, path, attributeRequestFor(bitmap), volume, known);
  if (!reply) return {classicCode(reply.error()), {}};
  interpretInfo(bitmap, *reply, &call.record);
  // The volume has no attribute in the request, so its reference number is filled in from the
  // facts after decoding.
  if ((bitmap & kFSCatInfoVolume) && volume) call.record.volume = volume->refNum;
  return call;
}

}  // namespace ha::ops
