// Applying a record to another item: catalog information, extended attributes, ACL text,
// BSD flags, ownership, the Finder comment and a case-only rename, in the order a locked or
// protected target allows. Where a write is refused, the target's user flags are cleared
// and its mode widened for the retry; the old mode is put back afterwards unless the
// record's own permissions were written, so no item is left world-writable.
#include <cstring>

#include "base/console_log.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/ops/access_control_lists.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/catalog_write.h"
#include "filemanager/ops/comments_tags.h"
#include "filemanager/ops/extended_attributes.h"
#include "filemanager/ops/path_rename.h"
#include "filemanager/ops/posix_calls.h"
#include "pane/model/file_attribute_codes.h"
#include "pane/model/file_attribute_info.h"

using namespace ha;
using namespace ha::fileattr;

namespace {

constexpr uint32_t kApplyBitmap = 0x1BE3;  // text encoding, node flags, five dates, both Finder blocks
constexpr uint32_t kPermissionsBit = 0x400;
constexpr uint32_t kNodeFlagsBit = 0x0002;
constexpr uint32_t kFinderBits = 0x1800;
constexpr uint32_t kFinderInfoBit = 0x800;
constexpr int16_t kNoPermission = 13;
constexpr int16_t kAccessDenied = -5000;
constexpr int16_t kNoPath = 22;
constexpr int16_t kNilPath = -2111;
constexpr uint32_t kImmutableOrAppend = 0x60006;

bool sameCatalogFacts(const FSCatalogInfo& a, const FSCatalogInfo& b) {
  return a.nodeFlags == b.nodeFlags && a.textEncodingHint == b.textEncodingHint &&
         std::memcmp(&a.createDate, &b.createDate, 5 * sizeof(UTCDateTime)) == 0 &&
         std::memcmp(&a.permissions, &b.permissions, 20) == 0 &&
         std::memcmp(a.finderInfo, b.finderInfo, 16) == 0 && std::memcmp(a.extFinderInfo, b.extFinderInfo, 16) == 0;
}

bool sameFinderBlocks(const FSCatalogInfo& a, const FSCatalogInfo& b) {
  return std::memcmp(a.finderInfo, b.finderInfo, 16) == 0 && std::memcmp(a.extFinderInfo, b.extFinderInfo, 16) == 0;
}

// The item's own mode bits and BSD flags, when it can be looked at.
struct ItemBits {
  uint16_t mode = 0;
  uint32_t flags = 0;
};
std::optional<ItemBits> itemBits(VLFileManager& fm, const std::string& path) {
  auto r = ops::lstatPath(fm, fm.store(), path, nullptr).value;
  if (r.result != 0) return std::nullopt;
  return ItemBits{uint16_t(r.record.st_mode & 07777), r.record.st_flags};
}

// Changes only the item's mode bits (the owner stays whoever it is). Only ever a widening
// for a retry or the putting back of one: the retried write's code is the answer.
void writeMode(VLFileManager& fm, const std::string& path, uint16_t mode) {
  (void)ops::chmodPath(fm, fm.store(), path, uint16_t(mode & 07777));
}

// Sets the item's BSD flags around a retry or an owner change and back; the write they
// make way for gives the answer.
void liftFlags(VLFileManager& fm, const std::string& path, uint32_t flags) {
  (void)ops::chflagsPath(fm, fm.store(), path, flags);
}

// Lifts the lock for a write and sets it again after: the write gives the answer.
void writeNodeFlags(VLFileManager& fm, const std::string& path, uint16_t nodeFlags) {
  FSCatalogInfo flags{};
  flags.nodeFlags = nodeFlags;
  (void)ops::setCatalogAtPath(fm, fm.store(), flags, kNodeFlagsBit, path);
}

bool differsOnlyByCase(const std::string& a, const std::string& b) {
  if (a == b || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
  return true;
}

}  // namespace

bool FileAttributeInfo::setFileInfoAtPath(const std::string& path, bool setMembership, bool setPermissions,
                                          bool setComments, bool setACLs, bool setEAs, VLFileManager* manager) {
  clearError();
  auto owned = manager ? nullptr : fileManager();
  VLFileManager& fm = manager ? *manager : *owned;
  const bool root = VLFileManager::isRunningWithRootPrivileges();
  uint32_t bitmap = kApplyBitmap | (setPermissions ? kPermissionsBit : 0);

  auto read = ops::getCatalogInfoAtPath(fm, fm.store(), bitmap | kPermissionsBit, path, true).value;
  int16_t err = read.code;
  const FSCatalogInfo current = read.record.value_or(FSCatalogInfo{});
  const std::optional<std::string> currentName = err == 0 ? read.nameText : std::nullopt;

  bool eaPending = setEAs;
  bool catalogWritten = false;
  FSCatalogInfo toWrite = catInfo_;
  auto writeAttributes = [&] {
    auto attributes = extendedAttributes();
    if (ops::setExtendedAttributes(fm, fm.store(), attributes.value_or(Value()), path).value) eaPending = false;
  };

  if (err == 0 && !sameCatalogFacts(current, catInfo_)) {
    if (sameFinderBlocks(current, catInfo_)) bitmap &= ~kFinderBits;
    if (current.nodeFlags & kNodeLocked) writeNodeFlags(fm, path, uint16_t(current.nodeFlags & ~kNodeLocked));
    if (eaPending) writeAttributes();
    if (fileIsResolved()) {
      toWrite = current;
      toWrite.createDate = catInfo_.createDate;
      toWrite.contentModDate = catInfo_.contentModDate;
      toWrite.permissions.userAccess = catInfo_.permissions.userAccess;
      toWrite.permissions.mode = catInfo_.permissions.mode;
      toWrite.nodeFlags &= uint16_t(~kNodeLocked);
    } else if ((catInfo_.nodeFlags & kNodeLocked) && !stateBit(kSymLink)) {
      toWrite.nodeFlags &= uint16_t(~kNodeLocked);
    }
    err = ops::setCatalogAtPath(fm, fm.store(), toWrite, bitmap, path).value;
    catalogWritten = err == 0;
  }

  if (err == kAccessDenied) {
    auto before = itemBits(fm, path);
    if (!before) {
      err = kNoPath;
    } else {
      liftFlags(fm, path, root ? 0 : (before->flags & kSystemFlagsMask));
      writeMode(fm, path, uint16_t(before->mode | 0777));
      if (eaPending) writeAttributes();
      err = ops::setCatalogAtPath(fm, fm.store(), toWrite, bitmap, path).value;
      catalogWritten = err == 0;
      if (!(bitmap & kPermissionsBit)) writeMode(fm, path, before->mode);
      // The flags lifted for a write that still failed come back.
      if (err != 0 && before->flags) liftFlags(fm, path, before->flags);
    }
  }

  if (err == 0 && eaPending) writeAttributes();
  // The ACL, like the extended attributes, is carried on best effort: the answer is the
  // catalog's, the permissions', the owner's and the name's.
  if (err == 0 && setACLs) (void)ops::setACLFromString(fm, fm.store(), ACLAsString(), path);

  // BSD flags: the value F that the ownership step lifts and restores. They change only
  // after the writes before them succeeded: a target that refused the record keeps its
  // flags (an append-only item stays append-only).
  uint32_t flagsSet = root ? uFlags_ : (uFlags_ & 0xFFFF);
  if (auto target = itemBits(fm, path)) {
    if (err == 0 && (catalogWritten || target->flags != uFlags_)) {
      uint32_t wanted = root ? uFlags_ : ((uFlags_ & 0xFFFF) | (target->flags & kSystemFlagsMask));
      flagsSet = ops::chflagsPath(fm, fm.store(), path, wanted).value == 0 ? wanted : 0;
    }
  } else if (err == 0) {
    err = kNoPath;
  }

  if (err == 0 && setMembership && setPermissions &&
      (current.permissions.groupID != groupID() || current.permissions.userID != userID())) {
    const bool locked = fileIsLocked();
    if (locked) writeNodeFlags(fm, path, uint16_t(catInfo_.nodeFlags & ~kNodeLocked));
    bool lifted = false;
    auto lift = [&] {
      if (lifted || !(flagsSet & kImmutableOrAppend)) return;
      liftFlags(fm, path, flagsSet & ~kImmutableOrAppend);
      lifted = true;
    };
    bool groupChanged = false;
    if (current.permissions.groupID != groupID()) {
      lift();
      auto r = ops::lchownPath(fm, fm.store(), path, uint32_t(-1), groupID());
      if (r.value == 0)
        groupChanged = true;
      else if (root)
        err = int16_t(r.leaves.value());
    }
    if (err == 0 && current.permissions.userID != userID()) {
      lift();
      auto r = ops::lchownPath(fm, fm.store(), path, userID(), uint32_t(-1));
      if (r.value != 0 && root) {
        err = int16_t(r.leaves.value());
        // The group goes back on best effort: the owner's failure is the answer.
        if (groupChanged) (void)ops::lchownPath(fm, fm.store(), path, uint32_t(-1), current.permissions.groupID);
      }
    }
    if (lifted) liftFlags(fm, path, flagsSet);
    if (locked) writeNodeFlags(fm, path, catInfo_.nodeFlags);
    // The earlier information goes back on best effort: `err` is the answer.
    if (err != 0 && catalogWritten) (void)ops::setCatalogAtPath(fm, fm.store(), current, bitmap, path);
  }

  if (err != 0) {
    errCode_ = err;
    return false;
  }

  if (setComments) {
    // A comment that cannot be read would be written as none, and one the target refuses is
    // lost from it: either fails the apply.
    const CommentRead comment = readFinderComment();
    const int32_t code = comment.text ? writeFinderComment(fm, path, *comment.text) : comment.code;
    if (code != 0) {
      errCode_ = int16_t(code);
      return false;
    }
  }

  auto name = fileFullName();
  if (currentName && name && differsOnlyByCase(*currentName, *name)) {
    const std::string renamed = appendingPathComponent(deletingLastPathComponent(path), *name);
    int32_t code = ops::renamePath(fm, fm.store(), path, renamed, setComments).value;
    if ((code == kAccessDenied || code == 13 || code == -45) && fileIsLocked()) {
      writeNodeFlags(fm, path, uint16_t(catInfo_.nodeFlags & ~kNodeLocked));
      code = ops::renamePath(fm, fm.store(), path, renamed, setComments).value;
      writeNodeFlags(fm, code == 0 ? renamed : path, uint16_t(catInfo_.nodeFlags | kNodeLocked));
    }
    if (code != 0) {
      errCode_ = int16_t(code);
      return false;
    }
  }
  return true;
}

bool FileAttributeInfo::setFinderInfoAtPath(const std::optional<std::string>& path, VLFileManager* manager) {
  clearError();
  if (!path) {
    errCode_ = kNilPath;
    return false;
  }
  auto owned = manager ? nullptr : fileManager();
  VLFileManager& fm = manager ? *manager : *owned;
  // The plain write, without the ladder of smaller bitmaps: a refusal must show.
  int16_t err = ops::setCatalogInfoOfPath(fm.store(), *path, kFinderInfoBit, catInfo_);
  if (err == kAccessDenied || err == kNoPermission) {
    // Widened for the one write, then put back: the item keeps its own mode.
    if (auto before = itemBits(fm, *path)) {
      writeMode(fm, *path, uint16_t(before->mode | 0777));
      err = ops::setCatalogInfoOfPath(fm.store(), *path, kFinderInfoBit, catInfo_);
      writeMode(fm, *path, before->mode);
    }
  }
  if (err != 0) {
    errCode_ = err;
    return false;
  }
  return true;
}
