#include "filemanager/ops/zip_metadata.h"

#include <algorithm>

#include "base/errors.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/ops/access_control_lists.h"
#include "filemanager/ops/acl_text_form.h"
#include "filemanager/ops/attribute_dictionary.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/catalog_write.h"
#include "filemanager/ops/comments_tags.h"
#include "filemanager/ops/extended_attributes.h"
#include "filemanager/ops/paths.h"
#include "filemanager/ops/posix_calls.h"

namespace ha::ops {
namespace {

constexpr const char* kZipResourceForkName = "com.apple.ResourceFork";
constexpr uint32_t kZipUserFlagsMask = 0xFFFF;

using macfs::Item;
using macfs::LinkMode;

Value::Dictionary zipExtendedAttributesOf(VLFileManager& fm, macfs::Store& store, const std::string& item,
                                          bool preserved) {
  Value::Dictionary out;
  if (preserved) {
    auto read = getExtendedAttributesAtPath(fm, store, item, true).value;
    if (read.set)
      for (auto& [name, value] : *read.set) out[name] = Value(value);
  }
  auto fork = store.resourceForkValue(Item::atPath(item), LinkMode::Link);
  if (fork && fork.value()) out[kZipResourceForkName] = Value(**fork);
  return out;
}

// Mode OR 0222, else OR 022, else OR 02: the widest write permission the item takes.
void addZipTargetWritePermission(macfs::Store& store, const std::string& path, uint32_t mode) {
  for (uint32_t bits : {0222u, 022u, 02u})
    if (store.changeMode(path, (mode | bits) & 07777)) return;
}

std::optional<Bytes> zipDataEntry(const Value& dictionary, const char* key) {
  const Value* v = dictionary.find(key);
  if (!v || !v->isData()) return std::nullopt;
  return v->dataValue();
}

// setCatalog refused with afpAccessDenied: a locked item. Unlock it, open it for writing
// when it is not, write again, and put mode and flags back.
int16_t writeZipCatalogOfLockedItem(VLFileManager& fm, macfs::Store& store, const FSCatalogInfo& record,
                                    const std::string& target) {
  const Item it = Item::atPath(target);
  const uint32_t flags = flagsOrNone(store, it);
  // Mode and flags are lifted and put back on best effort: the write's code is the answer.
  (void)store.setFlags(it, 0, LinkMode::Link);
  std::optional<uint32_t> formerMode;
  if (!isWritableFileAtPath(fm, store, target).value)
    if (auto status = store.itemStatus(target)) {
      formerMode = status->mode & 07777;
      addZipTargetWritePermission(store, target, *formerMode);
    }
  const int16_t code = setCatalogAtPath(fm, store, record, kZipRestoredCatalogFields, target).value;
  if (formerMode) (void)store.changeMode(target, *formerMode);
  if (flags) (void)store.setFlags(it, flags, LinkMode::Link);
  return code;
}

}  // namespace

uint32_t flagsOrNone(macfs::Store& store, const macfs::Item& item) {
  auto flags = store.flags(item, macfs::LinkMode::Link);
  return flags ? *flags : 0;
}

GatheredMetadata gatherZipMetadata(VLFileManager& fm, macfs::Store& store, const ZipMetadataForms& forms,
                                   const std::string& item, ZipPreserve preserve) {
  Value::Dictionary d;
  if (auto attributes = fileAttributesAtPath(fm, store, item, false).value)
    if (Value kept = forms.archivedAttributes(*attributes); kept.isDictionary()) d = kept.dictionaryValue();
  auto catalog = getCatalogInfoFromNSPath(fm, store, kZipKeptCatalogFields, item, nullptr).value;
  if (catalog.code != 0 || !catalog.record) return {catalog.code ? catalog.code : kFileNotFoundErr, {}};
  d[kZipCatalogInfoKey] = Value(forms.narrowCatalogInfo(*catalog.record));
  auto status = lstatPath(fm, store, item, nullptr);
  if (status.value.result != 0) return {status.leaves.value(), {}};
  d[kZipBSDStatusKey] = Value(forms.narrowStatus(status.value.record));
  if (auto attributes = zipExtendedAttributesOf(fm, store, item, preserve.attributes); !attributes.empty())
    d[kZipExtendedAttributesKey] = Value::dictionary(std::move(attributes));
  if (preserve.comments)
    if (auto comment = getFinderCommentFromFile(fm, store, item).value; comment && !comment->empty())
      d[kZipFinderCommentKey] = Value(*comment);
  if (preserve.acls) {
    if (auto acl = getACLAsStringAtNSPath(fm, store, item).value; acl.text) {
      Bytes text(acl.text->begin(), acl.text->end());
      text.push_back(0);
      d[kZipACLKey] = Value(std::move(text));
    }
    auto acls = store.posixAcls(item);
    if (!acls) return {classicCode(acls.error()), {}};
    // Present even when empty: an archive made here says so, and its extraction derives
    // nothing from the client's text.
    d[kZipPosixAccessACLKey] = Value(acls->access);
    if (!acls->defaults.empty()) d[kZipPosixDefaultACLKey] = Value(acls->defaults);
  } else if (auto mode = d.find(kNSFilePosixPermissions); mode != d.end() && mode->second.isNumber()) {
    // Without its ACL the item's group may do what its own entry allows, not the mask.
    auto narrowed = store.modeWithoutAcl(item, uint32_t(mode->second.longLongValue()));
    if (!narrowed) return {classicCode(narrowed.error()), {}};
    mode->second = Value(uint16_t(*narrowed & 07777));
  }
  return {0, Value::dictionary(std::move(d))};
}

int32_t applyZipMetadata(VLFileManager& fm, macfs::Store& store, const ZipMetadataForms& forms, const Value& dictionary,
                         const std::string& target) {
  auto status = store.itemStatus(target);
  if (!status || !dictionary.isDictionary()) return 0;
  const bool isLink = status->kind == macfs::ItemKind::SymbolicLink;
  addZipTargetWritePermission(store, target, status->mode);
  // The first attribute the target could not take fails the extraction, once every step ran.
  int32_t failed = 0;
  if (const Value* attributes = dictionary.find(kZipExtendedAttributesKey); attributes && attributes->isDictionary())
    for (const auto& [name, value] : attributes->dictionaryValue())
      if (value.isData())
        if (auto set = setExtendedAttributeNamed(fm, store, name, target, value.dataValue()); !set.value && !failed)
          failed = classicCode(set.leaves.value());
  // The comment call writes nothing here and says so. The attribute changes, the ACL text
  // and the catalog fields are best effort, as in the platform's extraction (where only
  // unzip's status decides); what the store refuses outright is counted below.
  if (const Value* comment = dictionary.find(kZipFinderCommentKey); comment && comment->isString())
    (void)setFinderCommentInFile(fm, store, target, comment->stringValue());
  (void)changeFileAttributes(fm, store, forms.attributeChanges(dictionary), target);
  std::string text;
  if (auto acl = zipDataEntry(dictionary, kZipACLKey)) {
    text.assign(acl->begin(), std::find(acl->begin(), acl->end(), uint8_t(0)));
    if (!text.empty()) (void)setAccessControlList(fm, store, text, target, isLink);
  }
  macfs::PosixAcls acls;
  const auto access = zipDataEntry(dictionary, kZipPosixAccessACLKey);
  if (access) acls.access = std::move(*access);
  if (auto defaults = zipDataEntry(dictionary, kZipPosixDefaultACLKey)) acls.defaults = std::move(*defaults);
  if (!acls.empty() && !isLink)
    if (auto set = store.setPosixAcls(target, acls); !set && !failed) failed = classicCode(set.error());
  // An archive made elsewhere carries the client's text alone: the POSIX ACL is what the
  // text grants, over the mode the archive gave.
  if (!access && !isLink && isAclText(text))
    if (auto now = store.itemStatus(target)) {
      const bool folder = now->kind == macfs::ItemKind::Directory;
      auto set = store.setPosixAclEntries(target, now->mode, posixEntriesOfAclText(text, folder, localAccountOfEntry));
      if (!set && !failed) failed = classicCode(set.error());
    }
  if (auto data = zipDataEntry(dictionary, kZipCatalogInfoKey))
    if (auto record = forms.widenCatalogInfo(*data))
      if (setCatalogAtPath(fm, store, *record, kZipRestoredCatalogFields, target).value == kAccessDeniedErr)
        (void)writeZipCatalogOfLockedItem(fm, store, *record, target);
  if (auto data = zipDataEntry(dictionary, kZipBSDStatusKey))
    if (auto record = forms.widenStatus(*data)) {
      uint32_t flags = record->st_flags;
      if (!store.runsAsRoot())
        flags = (flagsOrNone(store, Item::atPath(target)) & ~kZipUserFlagsMask) | (flags & kZipUserFlagsMask);
      // A flag the volume refuses (or cannot keep) fails the extraction like an attribute.
      if (auto set = store.setFlags(Item::atPath(target), flags, LinkMode::Link); !set && !failed)
        failed = classicCode(set.error());
    }
  return failed;
}

}  // namespace ha::ops
