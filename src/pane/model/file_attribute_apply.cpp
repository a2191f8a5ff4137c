// Applying a record to another item: catalog information, extended attributes, ACL text,
// BSD flags, ownership, the Finder comment and a case-only rename, in the order a locked or
// protected target allows. Where a write is refused, the target's user flags are cleared
// and its mode widened for the retry; the old mode is put back afterwards unless the
// record's own permissions were written, so no item is left world-writable.
#include <cstring>

#include "base/console_log.h"
#include "base/errors.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/ops/access_control_lists.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/catalog_write.h"
#include "filemanager/ops/comments_tags.h"
#include "filemanager/ops/extended_attributes.h"
#include "filemanager/ops/path_rename.h"
#include "filemanager/ops/posix_calls.h"
#include "pane/model/file_attribute_apply.h"
#include "pane/model/file_attribute_codes.h"
#include "pane/model/file_attribute_read.h"

namespace ha::fileattr {

namespace {

using ops::LastError;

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

// The code of a write that answered NO: its own, else a plain I/O error.
int32_t codeOfRefusal(const ops::LastError& leaves) { return leaves.value() != 0 ? leaves.value() : kIOErr; }

}  // namespace

ops::Outcome<std::vector<PartFailure>> applyFileAttributes(VLFileManager& fm, const FileAttributeInfo& record,
                                                           const std::string& path, ApplyChoices choices) {
  std::vector<PartFailure> failures;
  auto answer = [&] {
    const int32_t code = failures.empty() ? 0 : failures.front().code;
    return ops::Outcome<std::vector<PartFailure>>{std::move(failures), LastError::code(code)};
  };
  // The part that stops the apply gives its answer, whatever was carried past before it.
  auto stop = [&](AppliedPart part, int32_t code) {
    failures.push_back({part, code});
    return ops::Outcome<std::vector<PartFailure>>{std::move(failures), LastError::code(code)};
  };
  const FSCatalogInfo& wanted = record.catalog;
  const bool root = VLFileManager::isRunningWithRootPrivileges();
  uint32_t bitmap = kApplyBitmap | (choices.permissions ? kPermissionsBit : 0);

  auto read = ops::getCatalogInfoAtPath(fm, fm.store(), bitmap | kPermissionsBit, path, true).value;
  int16_t err = read.code;
  const FSCatalogInfo current = read.record.value_or(FSCatalogInfo{});
  const std::optional<std::string> currentName = err == 0 ? read.nameText : std::nullopt;

  // The extended attributes are written with the first write that can take them; the code
  // of the last refusal stands until one is made. Attributes that cannot be read are not
  // written as none.
  bool eaPending = choices.extendedAttributes;
  int32_t eaCode = 0;
  bool catalogWritten = false;
  FSCatalogInfo toWrite = wanted;
  auto writeAttributes = [&] {
    auto attributes = readExtendedAttributes(fm, record);
    if (attributes.leaves.value() != 0) {
      eaCode = attributes.leaves.value();
      return;
    }
    auto written = ops::setExtendedAttributes(fm, fm.store(), attributes.value.value_or(Value()), path);
    if (written.value)
      eaPending = false;
    else
      eaCode = codeOfRefusal(written.leaves);
  };

  if (err == 0 && !sameCatalogFacts(current, wanted)) {
    if (sameFinderBlocks(current, wanted)) bitmap &= ~kFinderBits;
    if (current.nodeFlags & kNodeLocked) writeNodeFlags(fm, path, uint16_t(current.nodeFlags & ~kNodeLocked));
    if (eaPending) writeAttributes();
    if (record.fileIsResolved()) {
      toWrite = current;
      toWrite.createDate = wanted.createDate;
      toWrite.contentModDate = wanted.contentModDate;
      toWrite.permissions.userAccess = wanted.permissions.userAccess;
      toWrite.permissions.mode = wanted.permissions.mode;
      toWrite.nodeFlags &= uint16_t(~kNodeLocked);
    } else if ((wanted.nodeFlags & kNodeLocked) && !record.stateBit(FileAttributeInfo::kSymLink)) {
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
  if (err != 0) return stop(AppliedPart::Catalog, err);

  if (eaPending) writeAttributes();
  if (eaPending) failures.push_back({AppliedPart::ExtendedAttributes, eaCode});
  if (choices.acls) {
    auto text = readACLText(fm, record);
    auto written = text.leaves.value() == 0 ? ops::setACLFromString(fm, fm.store(), text.value, path)
                                            : ops::Outcome<bool>{false, text.leaves};
    if (!written.value) failures.push_back({AppliedPart::ACL, codeOfRefusal(written.leaves)});
  }

  // BSD flags: the value F that the ownership step lifts and restores. They change only
  // after the writes before them succeeded: a target that refused the record keeps its
  // flags (an append-only item stays append-only).
  const uint32_t flags = record.bsdFlags;
  uint32_t flagsSet = root ? flags : (flags & 0xFFFF);
  auto target = itemBits(fm, path);
  if (!target) return stop(AppliedPart::BSDFlags, kNoPath);
  if (catalogWritten || target->flags != flags) {
    const uint32_t wantedFlags = root ? flags : ((flags & 0xFFFF) | (target->flags & kSystemFlagsMask));
    auto set = ops::chflagsPath(fm, fm.store(), path, wantedFlags);
    if (set.value == 0) {
      flagsSet = wantedFlags;
    } else {
      flagsSet = 0;
      failures.push_back({AppliedPart::BSDFlags, codeOfRefusal(set.leaves)});
    }
  }

  const uint32_t userID = wanted.permissions.userID, groupID = wanted.permissions.groupID;
  if (choices.membership && choices.permissions &&
      (current.permissions.groupID != groupID || current.permissions.userID != userID)) {
    const bool locked = record.fileIsLocked();
    if (locked) writeNodeFlags(fm, path, uint16_t(wanted.nodeFlags & ~kNodeLocked));
    bool lifted = false;
    auto lift = [&] {
      if (lifted || !(flagsSet & kImmutableOrAppend)) return;
      liftFlags(fm, path, flagsSet & ~kImmutableOrAppend);
      lifted = true;
    };
    // Only root may give an item away: an ordinary user's refused change is no failure.
    int32_t ownerErr = 0;
    bool groupChanged = false;
    if (current.permissions.groupID != groupID) {
      lift();
      auto r = ops::lchownPath(fm, fm.store(), path, uint32_t(-1), groupID);
      if (r.value == 0)
        groupChanged = true;
      else if (root)
        ownerErr = r.leaves.value();
    }
    if (ownerErr == 0 && current.permissions.userID != userID) {
      lift();
      auto r = ops::lchownPath(fm, fm.store(), path, userID, uint32_t(-1));
      if (r.value != 0 && root) {
        ownerErr = r.leaves.value();
        // The group goes back on best effort: the owner's failure is the answer.
        if (groupChanged) (void)ops::lchownPath(fm, fm.store(), path, uint32_t(-1), current.permissions.groupID);
      }
    }
    if (lifted) liftFlags(fm, path, flagsSet);
    if (locked) writeNodeFlags(fm, path, wanted.nodeFlags);
    if (ownerErr != 0) {
      // The earlier information goes back on best effort: the owner's failure is the answer.
      if (catalogWritten) (void)ops::setCatalogAtPath(fm, fm.store(), current, bitmap, path);
      return stop(AppliedPart::Ownership, int16_t(ownerErr));
    }
  }

  if (choices.comments) {
    // A comment that cannot be read would be written as none, and one the target refuses is
    // lost from it: either stops the apply.
    auto comment = readFinderComment(fm, record);
    auto written =
        comment.value ? writeFinderComment(fm, path, *comment.value) : ops::Outcome<bool>{false, comment.leaves};
    if (!written.value) return stop(AppliedPart::Comment, written.leaves.value());
  }

  if (currentName && record.name && differsOnlyByCase(*currentName, *record.name)) {
    const std::string renamed = appendingPathComponent(deletingLastPathComponent(path), *record.name);
    auto rename = [&] {
      const auto held = ops::holdClientPathFolders(fm.store(), path, renamed, ops::ItemNamed::AsSpelled);
      return ops::renamePath(fm, fm.store(), path, renamed, choices.comments, held).value;
    };
    int32_t code = rename();
    if ((code == kAccessDenied || code == 13 || code == -45) && record.fileIsLocked()) {
      writeNodeFlags(fm, path, uint16_t(wanted.nodeFlags & ~kNodeLocked));
      code = rename();
      writeNodeFlags(fm, code == 0 ? renamed : path, uint16_t(wanted.nodeFlags | kNodeLocked));
    }
    if (code != 0) return stop(AppliedPart::Name, code);
  }
  return answer();
}

ops::Outcome<bool> applyFinderInfo(VLFileManager& fm, const FileAttributeInfo& record,
                                   const std::optional<std::string>& path) {
  if (!path) return {false, LastError::code(kNilPath)};
  // The plain write, without the ladder of smaller bitmaps: a refusal must show.
  int16_t err = ops::setCatalogInfoOfPath(fm.store(), *path, kFinderInfoBit, record.catalog);
  if (err == kAccessDenied || err == kNoPermission) {
    // Widened for the one write, then put back: the item keeps its own mode.
    if (auto before = itemBits(fm, *path)) {
      writeMode(fm, *path, uint16_t(before->mode | 0777));
      err = ops::setCatalogInfoOfPath(fm.store(), *path, kFinderInfoBit, record.catalog);
      writeMode(fm, *path, before->mode);
    }
  }
  return {err == 0, LastError::code(err)};
}

// ---- One part of an item ---------------------------------------------------------------

ops::Outcome<bool> writeFinderComment(VLFileManager& fm, const std::string& path, const std::string& comment) {
  std::optional<Bytes> value;
  if (!comment.empty()) value = Bytes(comment.begin(), comment.end());
  // A target that holds this comment already (the extended attributes may have brought it)
  // needs no write: a locked one would refuse even the try.
  auto held = ops::getExtendedAttributeNamed(fm, fm.store(), ops::kFinderCommentAttribute, path);
  const int32_t heldCode = held.leaves.value();
  if (heldCode == 0 && held.value.value == value) return {true, LastError::code(0)};
  if (!value && !held.value.value && (heldCode == kDarwinENOATTR || heldCode == kDarwinENOTSUP))
    return {true, LastError::code(0)};
  auto written = ops::setExtendedAttributeNamed(fm, fm.store(), ops::kFinderCommentAttribute, path, value);
  // Removing a comment that is not there leaves the item as asked.
  if (written.value || (!value && written.leaves.value() == kDarwinENOATTR)) return {true, LastError::code(0)};
  return {false, LastError::code(codeOfRefusal(written.leaves))};
}

ops::Outcome<bool> setFinderComment(VLFileManager& fm, FileAttributeInfo& record, const std::string& comment) {
  auto path = record.fileFullPath();
  if (!path) return {false, LastError::code(kParamErr)};
  auto written = writeFinderComment(fm, *path, comment);
  if (!written.value) return written;
  record.setHasEmptyFinderComment(comment.empty());
  record.commentDigest.reset();
  return written;
}

ops::Outcome<bool> setExtendedAttributes(VLFileManager& fm, FileAttributeInfo& record,
                                         const std::optional<Value>& attributes) {
  auto path = record.fileFullPath();
  if (!path) return {false, LastError::code(kParamErr)};
  auto written = ops::setExtendedAttributes(fm, fm.store(), attributes.value_or(Value()), *path);
  if (!written.value) return {false, LastError::code(codeOfRefusal(written.leaves))};
  record.setHasEmptyExtendedAttributes(!attributes || attributes->count() == 0);
  record.attributesDigest.reset();
  return {true, LastError::code(0)};
}

}  // namespace ha::fileattr
