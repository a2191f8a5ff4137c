/*
 * Reads, tests, replaces and removes a file's extended attributes through the store, and pairs
 * each answer with the error code it leaves. The whole-set operations work in two steps: namesOf
 * lists the names, less the excluded ones when asked, and the values are then read or the names
 * removed one by one. Nothing locks the item between those steps, so an attribute can disappear
 * after it was listed. setExtendedAttributes differs in that it checks its input and reads the old
 * values before its first change, because it writes them back when a later step fails.
 */
#include "filemanager/ops/extended_attributes.h"

#include <algorithm>

#include "base/errors.h"

namespace ha::ops {
namespace {

// Listing, reading, writing and removing must share one link mode. With a mix, the names listed on
// a link would be looked up or removed on its target.
constexpr auto kItself = macfs::LinkMode::Link;

bool excluded(const VLFileManager& fm, const std::string& name) {
  const auto& list = fm.eaExcludeList();
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The names of the whole-set operations.
macfs::Result<std::vector<std::string>> namesOf(VLFileManager& fm, macfs::Store& store, const macfs::Item& item,
                                                bool useExcludeList) {
  auto names = store.attributeNames(item, kItself);
  if (!names || !useExcludeList) return names;
  // The filter runs only on a list that was read, so a failed listing reaches the caller with its
  // own error and is not taken for an empty set.
  std::erase_if(names.value(), [&](const std::string& n) { return excluded(fm, n); });
  return names;
}

// The values of these names; an attribute gone since its name was read is left out.
macfs::Result<AttributeSet> valuesOf(macfs::Store& store, const macfs::Item& item,
                                     const std::vector<std::string>& names) {
  AttributeSet set;
  for (const auto& name : names) {
    auto value = store.attribute(item, name, kItself);
    // Only kDarwinENOATTR is passed over, as the name was listed a moment ago and has since gone.
    // Any other error drops the values read so far, so callers do not get a partial set.
    if (value)
      set.emplace(name, std::move(value.value()));
    else if (value.error() != kDarwinENOATTR)
      return macfs::Failure{value.error()};
  }
  return set;
}

Outcome<bool> answerOf(const macfs::Status& s) { return {s.ok(), LastError::code(s.error())}; }

}  // namespace

// The audit text gives the count alone, such as "3 attributes", and no names or values.
AuditArg auditResult(const AttributeSetRead& r) {
  return AuditArg::plain(r.set ? std::to_string(r.set->size()) + " attributes" : "(null)");
}
AuditArg auditResult(const AttributeRead& r) {
  return AuditArg::plain(r.value ? std::to_string(r.value->size()) + " bytes" : "(null)");
}

Outcome<bool> doExtendedAttributesExistAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                              bool useExcludeList) {
  auto names = namesOf(fm, store, macfs::Item::atPath(path), useExcludeList);
  if (!names) return {false, LastError::code(names.error())};
  return {!names->empty(), LastError::code(0)};
}

Outcome<AttributeSetRead> getExtendedAttributesAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                                      bool useExcludeList) {
  const auto item = macfs::Item::atPath(path);
  auto names = namesOf(fm, store, item, useExcludeList);
  if (!names) return {{}, LastError::code(names.error())};
  auto set = valuesOf(store, item, *names);
  if (!set) return {{}, LastError::code(set.error())};
  // This also covers a set whose names were listed but had all gone by the time their values were
  // read.
  if (set->empty()) return {{}, LastError::code(0)};
  return {{std::move(set.value())}, LastError::code(0)};
}

Outcome<AttributeRead> getExtendedAttributeNamed(VLFileManager&, macfs::Store& store, const std::string& name,
                                                 const std::string& path) {
  auto value = store.attribute(macfs::Item::atPath(path), name, kItself);
  if (!value) return {{}, LastError::code(value.error())};
  if (value->empty()) return {{}, LastError::code(0)};
  return {{std::move(value.value())}, LastError::code(0)};
}

Outcome<bool> setExtendedAttributeNamed(VLFileManager&, macfs::Store& store, const std::string& name,
                                        const std::string& path, const std::optional<Bytes>& value) {
  const auto item = macfs::Item::atPath(path);
  // An absent value and an empty one differ here: absent removes the attribute, while zero bytes
  // are passed to setAttribute. Reading such an empty attribute back with
  // getExtendedAttributeNamed gives nil leaving 0.
  return answerOf(value ? store.setAttribute(item, name, *value, kItself) : store.removeAttribute(item, name, kItself));
}

Outcome<bool> removeExtendedAttributeNamed(VLFileManager& fm, macfs::Store& store, const std::string& name,
                                           const std::string& path) {
  return setExtendedAttributeNamed(fm, store, name, path, std::nullopt);
}

Outcome<bool> removeExtendedAttributesAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                             bool useExcludeList) {
  const auto item = macfs::Item::atPath(path);
  auto names = namesOf(fm, store, item, useExcludeList);
  if (!names) return {true, LastError::code(names.error())};
  Outcome<bool> result{true, LastError::code(0)};
  for (const auto& name : *names) {
    // A later success does not clear an earlier failure, and a later failure replaces the code. If
    // the first name fails with 1, the second is removed and the third fails with 13, the answer
    // is false with 13.
    if (auto removed = store.removeAttribute(item, name, kItself); !removed) result = answerOf(removed);
  }
  return result;
}

Outcome<bool> setExtendedAttributes(VLFileManager& fm, macfs::Store& store, const Value& set, const std::string& path) {
  AttributeSet wanted;
  if (!set.isNull()) {
    if (!set.isDictionary()) return {false, LastError::code(kParamErr)};
    for (const auto& [name, value] : set.dictionaryValue()) {
      // The whole dictionary is checked and copied before the store is touched, so one value of
      // the wrong type changes nothing on the item.
      if (!value.isData()) return {false, LastError::code(kParamErr)};
      wanted.emplace(name, value.dataValue());
    }
  }
  const auto item = macfs::Item::atPath(path);
  // The old set: every name but the excluded ones, and the excluded ones the new set replaces.
  auto names = store.attributeNames(item, kItself);
  if (!names) return {false, LastError::code(names.error())};
  std::vector<std::string> replaced;
  // If the exclude list holds X and the item has X and a, the old set is just a when the new set
  // lacks X, and X stays untouched. When the new set has X, its old value is kept as well so that
  // it can be written back.
  for (const auto& name : *names)
    if (!excluded(fm, name) || wanted.count(name)) replaced.push_back(name);
  auto old = valuesOf(store, item, replaced);
  if (!old) return {false, LastError::code(old.error())};

  auto apply = [&]() -> macfs::Status {
    for (const auto& [name, value] : *old) {
      // An excluded name is in the old set only because the new set overwrites it in place, so it
      // needs no removal first.
      if (excluded(fm, name)) continue;
      // A name that has already gone is what the removal wanted, so that error does not stop the
      // replacement.
      if (auto r = store.removeAttribute(item, name, kItself); !r && r.error() != kDarwinENOATTR) return r;
    }
    for (const auto& [name, value] : wanted)
      if (auto r = store.setAttribute(item, name, value, kItself); !r) return r;
    return macfs::Done{};
  };
  auto applied = apply();
  if (applied) return {true, LastError::code(0)};
  // Back to the old set: what the new set wrote goes first, so that the old values find room.
  for (const auto& [name, value] : wanted)
    if (!old->count(name)) (void)store.removeAttribute(item, name, kItself);
  // Names present in both sets get their old value back by this overwrite. The results are dropped
  // so that the code returned stays that of the step that failed in apply.
  for (const auto& [name, value] : *old) (void)store.setAttribute(item, name, value, kItself);
  return {false, LastError::code(applied.error())};
}

}  // namespace ha::ops
