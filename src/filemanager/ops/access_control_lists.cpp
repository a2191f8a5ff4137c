#include "filemanager/ops/access_control_lists.h"

#include "base/errors.h"
#include "filemanager/ops/acl_text_form.h"
#include "filemanager/ops/paths.h"

namespace ha::ops {
namespace {

macfs::LinkMode modeOf(bool isSymbolicLink) { return isSymbolicLink ? macfs::LinkMode::Link : macfs::LinkMode::Target; }

// The item's list as text; none when it has none.
macfs::Result<std::optional<std::string>> listText(macfs::Store& store, const std::string& path, macfs::LinkMode mode) {
  auto acl = store.acl(macfs::Item::atPath(path), mode);
  if (!acl) return macfs::Failure{acl.error()};
  if (acl->text) return acl->text;
  return aclTextOfPosixEntries(acl->posixEntries, acl->isDirectory, localAccountName);
}

}  // namespace

AuditArg auditResult(const AclRead& r) { return AuditArg::plain(r.ok ? "YES" : "NO"); }

Outcome<bool> doesAccessControlListExistsAtPath(VLFileManager&, macfs::Store& store, const std::string& path,
                                                bool isSymbolicLink) {
  auto text = listText(store, path, modeOf(isSymbolicLink));
  if (!text) return {false, LastError::code(text.error())};
  if (!*text) return {false, LastError::code(kDarwinENOENT)};
  return {true, LastError::code(0)};
}

Outcome<AclRead> getAccessControlList(VLFileManager&, macfs::Store& store, const std::string& path,
                                      bool isSymbolicLink) {
  auto text = listText(store, path, modeOf(isSymbolicLink));
  if (!text) return {{text.error() == kDarwinENOENT, std::nullopt}, LastError::code(0)};
  return {{true, std::move(text.value())}, LastError::code(0)};
}

Outcome<bool> setAccessControlList(VLFileManager&, macfs::Store& store, const std::string& text,
                                   const std::string& path, bool isSymbolicLink) {
  if (!isAclText(text)) return {false, LastError::code(kParamErr)};
  return {store.setAclText(macfs::Item::atPath(path), text, modeOf(isSymbolicLink)).ok(), LastError::code(0)};
}

Outcome<bool> removeAccessControlListAtPath(VLFileManager&, macfs::Store& store, const std::string& path,
                                            bool isSymbolicLink) {
  auto removed = store.removeAcl(macfs::Item::atPath(path), modeOf(isSymbolicLink));
  const bool unsupported = removed.error() == kDarwinENOTSUP || removed.error() == kDarwinEOPNOTSUPP;
  return {removed.ok() || unsupported, LastError::code(0)};
}

// The two by the client's path act on the item itself: the store opens it once without
// following a final link, so a link's own list is read or changed and never its target's,
// whatever is renamed between the steps.
Outcome<AclRead> getACLAsStringAtNSPath(VLFileManager&, macfs::Store& store, const std::string& path) {
  auto text = listText(store, path, macfs::LinkMode::Link);
  if (!text) return {{}, LastError::code(0)};
  return {{true, std::move(text.value())}, LastError::code(0)};
}

Outcome<bool> setACLFromString(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& text,
                               const std::string& path) {
  // A missing item is left alone. Whether it is a link decides nothing: it may be swapped
  // before the change, which the store makes on what it opens.
  if (!fileExistsAtPath(fm, store, path).value.exists) return {false, LastError::code(0)};
  if (!text || text->empty()) return {removeAccessControlListAtPath(fm, store, path, true).value, LastError::code(0)};
  return setAccessControlList(fm, store, *text, path, true);
}

}  // namespace ha::ops
