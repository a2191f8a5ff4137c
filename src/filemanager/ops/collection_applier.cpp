#include "filemanager/ops/collection_applier.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "base/all_zero.h"
#include "base/errors.h"
#include "filemanager/ops/access_control_lists.h"
#include "filemanager/ops/acl_text_form.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/catalog_write.h"
#include "filemanager/ops/collected_entry.h"
#include "filemanager/ops/collected_posix_acls.h"
#include "filemanager/ops/comments_tags.h"
#include "filemanager/ops/extended_attributes.h"
#include "filemanager/ops/posix_calls.h"
#include "filemanager/ops/records.h"
#include "filemanager/ops/references.h"

namespace ha::ops {
namespace {

constexpr uint32_t kSettableCatalogFields = 0x1FE3;
constexpr uint32_t kProtectiveFlags = 0x60006;  // user and system immutable and append-only
constexpr uint16_t kSetIDModeBits = 06000;
constexpr int32_t kNoAttributeCode = 93;  // ENOATTR

struct Target {
  int32_t code = 0;
  std::optional<std::string> path;
};

const Value* keyOf(const Value& info, const char* key) { return info.isDictionary() ? info.find(key) : nullptr; }

const std::string* textOf(const Value& info, const char* key) {
  const Value* v = keyOf(info, key);
  return v && v->isString() ? &v->stringValue() : nullptr;
}

// Step 2: which item.
Target targetOf(VLFileManager& fm, macfs::Store& store, const Value& info) {
  if (const Value* fp = keyOf(info, "fp"); fp && fp->isString()) return {0, fp->stringValue()};
  if (const Value* bf = keyOf(info, "bf"); bf && bf->isData()) {
    const Bytes& b = bf->dataValue();
    const bool terminated = !b.empty() && b.back() == 0;
    std::string text(b.begin(), b.end());
    if (terminated) text.resize(std::strlen(text.c_str()));
    return {0, text};
  }
  const Value* f = keyOf(info, "f");
  if (!f || !f->isData()) return {kParamErr, {}};
  macfs::ItemRef ref;
  std::memcpy(ref.bytes.data(), f->dataValue().data(), std::min(f->dataValue().size(), ref.bytes.size()));
  auto path = createNSPathFromFSRef(fm, store, ref);
  return {path.leaves.value(), path.value};
}

// The client's records of the dictionary, in the delegate's form (native without one), the
// catalog owner mapped to this machine's IDs.
void readRecords(const Value& info, const VLIDMappingDelegateProtocol* delegate, ItemInformationToApply& item) {
  const Value* c = keyOf(info, "c");
  const Value* s = keyOf(info, "s");
  if (c && c->isData()) {
    const Bytes& b = c->dataValue();
    if (delegate) {
      item.catalog = delegate->catalogInfoFromClient(b);
      item.catalog.permissions.userID = delegate->mapClientUserToLocalID(item.catalog.permissions.userID);
      item.catalog.permissions.groupID = delegate->mapClientGroupToLocalID(item.catalog.permissions.groupID);
    } else {
      std::memcpy(&item.catalog, b.data(), std::min(b.size(), sizeof item.catalog));
    }
  }
  if (s && s->isData()) {
    const Bytes& b = s->dataValue();
    if (delegate)
      item.status = delegate->statusFromClient(b);
    else
      std::memcpy(&item.status, b.data(), std::min(b.size(), sizeof item.status));
  }
}

// The attribute set, its tag attribute brought in line with "t".
Value attributesWithTags(const Value& attributes, const Value* tags) {
  std::optional<Bytes> wanted;
  if (tags && tags->isArray() && !tags->arrayValue().empty()) {
    auto serialized = serializedObject(*tags, kSerializeBinaryPlist);
    if (serialized) wanted = std::move(*serialized);
  }
  const Value* current = attributes.find(kFinderTagsAttribute);
  if (wanted && current && current->isData() && current->dataValue() == *wanted) return attributes;
  if (!wanted && !current) return attributes;
  Value copy = attributes;
  if (wanted)
    copy.set(kFinderTagsAttribute, Value::data(std::move(*wanted)));
  else
    copy.erase(kFinderTagsAttribute);
  return copy;
}

class Applier {
 public:
  Applier(VLFileManager& fm, macfs::Store& store, const ItemInformationToApply& item, uint32_t flags,
          Value::Array* errors, bool derivePosixAcl)
      : fm_(fm),
        store_(store),
        item_(item),
        flags_(flags),
        errors_(errors),
        derivePosixAcl_(derivePosixAcl),
        path_(item.path),
        catalog_(item.catalog),
        status_(item.status) {}

  int16_t run() {
    if (flags_ & (kApplyAttributes | kApplyAcl)) {
      if (!stepSucceeded(aclAndAttributes())) return result_;
    }
    if ((flags_ & kApplyTags) && !tagsDone_) {
      if (!stepSucceeded(tags())) return result_;
    }
    if (flags_ & kApplyComment) {
      // The Finder's own comment call writes nothing here and says so; its NO is no failure.
      if (const std::string* ks = item_.comment; ks && !ks->empty())
        (void)setFinderCommentInFile(fm_, store_, path_, *ks);
    }
    if (!catalog()) return result_;
    uint32_t applied = 0;
    if (flags_ & kApplyFlags) {
      const uint32_t wanted = status_.st_flags & ~kStatusCompressedFlag;
      if (chflagsPath(fm_, store_, path_, wanted).value == 0) applied = wanted;
    }
    if (flags_ & kApplyOwner) owner(applied);
    return result_;
  }

 private:
  // Step 7: a failure is listed and passed over with 0x4, else it ends the call.
  bool stepSucceeded(int32_t code) {
    if (code == 0) return true;
    if (flags_ & kApplyListFailures) {
      if (errors_)
        errors_->push_back(Value::dictionary({{"E", Value::integer(int16_t(code), NumType::Int)}, {"P", Value(path_)}}));
      return true;
    }
    result_ = int16_t(code);
    return false;
  }

  int32_t aclAndAttributes() {
    int32_t aclCode = 0;
    bool attributesFailed = false;
    if (flags_ & kApplyAcl) {
      if (const std::string* as = item_.aclText; as && !as->empty()) aclCode = acl(*as);
    }
    if (flags_ & kApplyAttributes) {
      if (const Value* es = item_.attributes; es && es->isDictionary() && es->count() > 0) {
        if (flags_ & kApplyTags) {
          tagsDone_ = true;
          attributesFailed = !setExtendedAttributes(fm_, store_, attributesWithTags(*es, item_.tags), path_).value;
        } else {
          attributesFailed = !setExtendedAttributes(fm_, store_, *es, path_).value;
        }
      }
    }
    return aclCode != 0 ? aclCode : attributesFailed ? kAttributesNotSetErr : 0;
  }

  // The list as the client's text and, unless the copy engine carries the POSIX ACL
  // itself, as the POSIX ACL that grants what the text grants. A POSIX ACL the item cannot
  // hold puts the text back as it was and fails the step.
  int32_t acl(const std::string& text) {
    std::optional<std::string> before;
    if (derivePosixAcl_) {
      auto held = store_.acl(macfs::Item::atPath(path_), macfs::LinkMode::Link);
      // A missing item is the catalog step's to report, as before.
      if (!held) return held.error() == kDarwinENOENT ? 0 : held.error();
      before = held->text;
    }
    if (int32_t code = setACLFromString(fm_, store_, text, path_).leaves.value(); code != 0) return code;
    if (!derivePosixAcl_ || !isAclText(text)) return 0;
    const auto item = store_.itemStatus(path_);
    if (!item) return item.error() == kDarwinENOENT ? 0 : item.error();
    const bool folder = item->kind == macfs::ItemKind::Directory;
    const auto entries = posixEntriesOfAclText(text, folder, localAccountOfEntry);
    const auto carried =
        carriedPosixAclsMatching(item_.posixAcls, entries, uint8_t(catalog_.permissions.mode >> 3 & 7), folder);
    auto set =
        carried ? carriedPosixAcls(*carried) : store_.setPosixAclEntries(path_, catalog_.permissions.mode, entries);
    if (!set) {
      const macfs::Item at = macfs::Item::atPath(path_);
      (void)(before ? store_.setAclText(at, *before, macfs::LinkMode::Link)
                    : store_.removeAclText(at, macfs::LinkMode::Link));
      return set.error();
    }
    // The catalog step writes the record's mode (a missing record's is zero): the ACL is
    // made over it, and it keeps the mask as its group bits.
    catalog_.permissions.mode = uint16_t((catalog_.permissions.mode & ~070) | (*set & 070));
    status_.st_mode = uint16_t((status_.st_mode & ~070) | (*set & 070));
    return 0;
  }

  // The permission bits the item has once it holds these ACLs.
  macfs::Result<uint32_t> carriedPosixAcls(const CarriedPosixAcls& carried) {
    if (auto replaced = store_.replacePosixAcls(path_, carried.acls); !replaced)
      return macfs::Failure{replaced.error()};
    const uint32_t mode = catalog_.permissions.mode & 0777;
    return carried.mask ? (mode & 0707) | uint32_t(*carried.mask) << 3 : mode;
  }

  int32_t tags() {
    const Value tagsValue = item_.tags ? *item_.tags : Value();
    auto set = setFinderTagsInFile(fm_, store_, path_, tagsValue);
    const int32_t code = set.leaves.value();
    // Removing tags that are not there leaves the item as asked.
    const bool removing = !tagsValue.isArray() || tagsValue.arrayValue().empty();
    if (set.value || (removing && code == kNoAttributeCode)) return 0;
    return code != 0 ? code : kParamErr;
  }

  // Step 10; false when the call ends with its code.
  bool catalog() {
    FSCatalogInfo record = catalog_;
    record.nodeFlags &= ~kNodeLocked;
    // A link's collected record carries the marks its read added; stored, they would be
    // Finder info the source link never had, and collected again they would differ.
    if (S_ISLNK(status_.st_mode)) withoutLinkMarks(&record);
    uint32_t mask = kSettableCatalogFields;
    if (flags_ & kApplySkipEmptyFinderInfo) {
      if (allZero(record.finderInfo)) mask &= ~kFSCatInfoFinderInfo;
      if (allZero(record.extFinderInfo)) mask &= ~kFSCatInfoFinderXInfo;
    }
    const bool written = flags_ & (kApplyAttributes | kApplyAcl | kApplyTags);
    const macfs::ItemMetadata* current = written ? nullptr : item_.current;
    const int16_t code =
        setCatalogOfPath(fm_, store_, record, mask, path_, &ownerWritten_, current, item_.openFile).value;
    if (code == 0 || (flags_ & kApplyCatalogFailureIsNoError)) return true;
    result_ = code;
    return false;
  }

  // Step 12.
  void owner(uint32_t applied) {
    // An owner or group the item already has is not written again (the catalog write
    // usually gave both, and then says so): no flags lifted, no change time touched.
    bool groupDue = false, userDue = false;
    if (!ownerWritten_) {
      const auto current = store_.itemStatus(path_);
      groupDue = !current || current->groupID != catalog_.permissions.groupID;
      userDue = !current || current->userID != catalog_.permissions.userID;
    }
    const bool lifted = (groupDue || userDue) && (applied & kProtectiveFlags) != 0;
    // A lift that fails shows as the owner change's failure.
    if (lifted) (void)chflagsPath(fm_, store_, path_, applied & ~kProtectiveFlags);
    int32_t failed = 0;
    if (groupDue) {
      auto group = lchownPath(fm_, store_, path_, uint32_t(-1), catalog_.permissions.groupID);
      if (group.value != 0) failed = group.leaves.value();
    }
    if (userDue) {
      auto user = lchownPath(fm_, store_, path_, catalog_.permissions.userID, uint32_t(-1));
      if (user.value != 0) failed = user.leaves.value();
    }
    // Only root's failure counts; the process's identity is asked only then.
    if (failed != 0 && VLFileManager::isRunningWithRootPrivileges()) result_ = int16_t(VLFileManager::coerceToCarbonErrorCode(failed));
    // An owner change clears the set-ID bits; put them back (never through a link). Both
    // repairs undo what this step itself did to the item a moment ago, so they succeed as
    // the step did; the step's answer is the owner change's.
    if (status_.st_mode & kSetIDModeBits) (void)chmodPath(fm_, store_, path_, uint16_t(status_.st_mode & 07777));
    if (lifted) (void)chflagsPath(fm_, store_, path_, applied);
  }

  VLFileManager& fm_;
  macfs::Store& store_;
  const ItemInformationToApply& item_;
  const uint32_t flags_;
  Value::Array* errors_;
  const bool derivePosixAcl_;
  const std::string& path_;
  FSCatalogInfo catalog_;
  StructStat status_;
  bool tagsDone_ = false;
  bool ownerWritten_ = false;  // the catalog write gave the item the record's owner and group
  int16_t result_ = 0;
};

}  // namespace

Outcome<int16_t> setFileInfoFromCollection(VLFileManager& fm, macfs::Store& store, const Value& info,
                                           uint32_t auxData, Value::Array* errorList,
                                           const VLIDMappingDelegateProtocol* delegate) {
  auto target = targetOf(fm, store, info);
  if (!target.path) {
    const int16_t code = int16_t(target.code);
    return {code, LastError::code(code)};
  }
  ItemInformationToApply item{.path = std::move(*target.path),
                              .aclText = textOf(info, "as"),
                              .posixAcls = keyOf(info, kCollectedPosixAclsKey),
                              .attributes = keyOf(info, "es"),
                              .comment = textOf(info, "ks"),
                              .tags = keyOf(info, "t")};
  readRecords(info, delegate, item);
  const int16_t code = Applier(fm, store, item, auxData, errorList, true).run();
  return {code, LastError::code(code)};
}

Outcome<int16_t> setCopiedItemInformation(VLFileManager& fm, macfs::Store& store, const ItemInformationToApply& item,
                                          uint32_t auxData, Value::Array* errorList) {
  const int16_t code = Applier(fm, store, item, auxData, errorList, false).run();
  return {code, LastError::code(code)};
}

}  // namespace ha::ops
