/*
 * Packs an item's POSIX ACLs into a dictionary, and on the way back decides whether that
 * dictionary may replace the entries made from the ACL text. Carried entries are held against the
 * text's entries and the mode's group bits, and one mismatch rejects everything.
 */
#include "filemanager/ops/collected_posix_acls.h"

#include <algorithm>
#include <tuple>

namespace ha::ops {
namespace {

constexpr const char* kAccess = "access";
constexpr const char* kDefault = "default";

// The entries that grant something, in one order.
std::vector<macfs::PosixAclEntry> granting(std::vector<macfs::PosixAclEntry> entries) {
  // An entry that grants nothing on one side and is absent on the other must not count as a
  // difference.
  std::erase_if(entries, [](const auto& e) { return e.permissions == 0; });
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::tie(a.forChildren, a.isGroup, a.id, a.permissions) <
           std::tie(b.forChildren, b.isGroup, b.id, b.permissions);
  });
  return entries;
}

}  // namespace

Value collectedPosixAcls(const macfs::PosixAcls& acls) {
  Value::Dictionary d;
  if (!acls.access.empty()) d.emplace(kAccess, Value::data(acls.access));
  if (!acls.defaults.empty()) d.emplace(kDefault, Value::data(acls.defaults));
  return Value::dictionary(std::move(d));
}

std::optional<CarriedPosixAcls> carriedPosixAclsMatching(const Value* carried,
                                                         const std::vector<macfs::PosixAclEntry>& fromText,
                                                         uint8_t groupBits, bool folder) {
  if (!carried || !carried->isDictionary()) return std::nullopt;
  CarriedPosixAcls result;
  std::vector<macfs::PosixAclEntry> shown;
  for (auto [key, forChildren, into] :
       {std::tuple{kAccess, false, &result.acls.access}, std::tuple{kDefault, true, &result.acls.defaults}}) {
    const Value* v = carried->find(key);
    if (!v) continue;
    if (!v->isData() || (forChildren && !folder)) return std::nullopt;
    auto view = macfs::viewOfPosixAcl(v->dataValue(), forChildren);
    if (!view) return std::nullopt;
    if (!forChildren) {
      // The applier passes mode >> 3 & 7, so mode 0750 gives 5 here; a carried access ACL showing
      // anything else is refused.
      if (view->groupWithinMask != groupBits) return std::nullopt;
      result.mask = view->mask;
    }
    shown.insert(shown.end(), view->named.begin(), view->named.end());
    *into = v->dataValue();
  }
  // A dictionary with neither key is refused too, even when the text has no entries.
  if (result.acls.empty() || granting(shown) != granting(fromText)) return std::nullopt;
  return result;
}

}  // namespace ha::ops
