/*
 * Reads the attributes and the access control list from the source item and sets each on the
 * destination through that side's own manager and store. What cannot be read is passed over like
 * something absent, so only a failed write gives an error.
 */
#include "filemanager/copy/metadata_copy.h"

#include "filemanager/core/file_manager.h"
#include "filemanager/ops/access_control_lists.h"
#include "filemanager/ops/extended_attributes.h"

namespace ha::copy {
namespace {

// Packed 10.4, the first system with attributes and lists.
constexpr uint32_t kFirstVersionWithAttributes = 0x1040;

Value attributeDictionary(const ops::AttributeSet& set) {
  Value::Dictionary d;
  for (const auto& [key, bytes] : set) d.emplace(key, Value(bytes));
  return Value(std::move(d));
}

}  // namespace

CopyStatus CopyExtendedAttributesAndACLs(VLFileManager& src, const std::string& sourcePath, VLFileManager& dst,
                                         const std::string& destinationPath, bool replace, bool isSymbolicLink,
                                         bool copyACL, bool copyAttributes) {
  // Tested before anything is removed, so when either system is too old the destination keeps what
  // it has and the call still succeeds.
  if (src.osVersion() < kFirstVersionWithAttributes || dst.osVersion() < kFirstVersionWithAttributes) return {};
  if (replace) {
    // Clearing the way is best effort: the writes below overwrite what they name, and their
    // answers are the call's.
    if (copyAttributes) (void)ops::removeExtendedAttributesAtPath(dst, dst.store(), destinationPath, true);
    if (copyACL) (void)ops::removeAccessControlListAtPath(dst, dst.store(), destinationPath, isSymbolicLink);
  }
  if (copyAttributes) {
    // The flag is inverted because the exclude list is meant for items other than links.
    auto read = ops::getExtendedAttributesAtPath(src, src.store(), sourcePath, !isSymbolicLink);
    if (read.value.set && !read.value.set->empty() &&
        !ops::setExtendedAttributes(dst, dst.store(), attributeDictionary(*read.value.set), destinationPath).value)
      return CopyStatus::failed(kAttributesNotSetErr);
  }
  if (copyACL) {
    auto acl = ops::getAccessControlList(src, src.store(), sourcePath, isSymbolicLink);
    // Without a source list nothing is set, so after `replace` the destination is left with none
    // if the removal worked.
    if (acl.value.ok && acl.value.text &&
        !ops::setAccessControlList(dst, dst.store(), *acl.value.text, destinationPath, isSymbolicLink).value)
      return CopyStatus::failed(kAclNotSetErr);
  }
  return {};
}

}  // namespace ha::copy
