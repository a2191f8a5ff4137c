/*
 * Presents a folder's gathered entries as dictionary fields in key order, and drops entries whose
 * names cannot be sent as text. The two free functions accept any array value: they look for the
 * rows behind it with a cast, and have a separate answer for an array of plain values.
 */
#include "filemanager/ops/collected_entries.h"

#include <algorithm>
#include <memory>

#include "base/utf8.h"

namespace ha::ops {

void CollectedEntries::fields(size_t i, std::vector<Field>& out) const {
  const CollectedEntry& e = entries[i];
  using Kind = Field::Kind;
  const Field fixed[] = {
      {.key = "c", .kind = Kind::Data, .data = e.catalog.bytes()},
      {.key = "f", .kind = Kind::Data, .data = e.reference.bytes},
      {.key = "n", .kind = Kind::Text, .text = e.name},
      {.key = "p", .kind = Kind::Boolean, .flag = e.isPackage},
      {.key = "s", .kind = Kind::Data, .data = e.status.bytes()},
  };
  // Both in key order: merged as the entry's dictionary orders them.
  auto more = e.optional.begin();
  for (const Field& f : fixed) {
    // With optional keys "as", "e" and "t" the fields come out as: as, c, e, f, n, p, s, t. Each
    // `value` points into the entry, which must outlive the fields.
    for (; more != e.optional.end() && std::string_view(more->first) < f.key; ++more)
      out.push_back({.key = more->first, .value = &more->second});
    out.push_back(f);
  }
  for (; more != e.optional.end(); ++more) out.push_back({.key = more->first, .value = &more->second});
}

std::optional<bool> listedAclAttributes(const Value& entries, size_t i) {
  const auto* rows = dynamic_cast<const CollectedEntries*>(entries.arrayRows());
  if (!rows || i >= rows->entries.size()) return std::nullopt;
  return rows->entries[i].aclAttributes;
}

Value entriesNamedInText(Value entries, bool* dropped) {
  *dropped = false;
  auto isText = [](const std::string& name) { return isValidUtf8(name); };
  if (auto* rows = dynamic_cast<const CollectedEntries*>(entries.arrayRows())) {
    const auto& all = rows->entries;
    size_t i = 0;
    while (i < all.size() && isText(all[i].name)) ++i;
    // The rows may be shared, so they are never edited: the good ones are copied to a new set, and
    // only once a bad name has been found.
    if (i == all.size()) return entries;
    auto kept = std::make_shared<CollectedEntries>();
    for (i = 0; i < all.size(); ++i)
      if (isText(all[i].name)) kept->entries.push_back(all[i]);
    *dropped = true;
    return Value::arrayOfRows(std::move(kept));
  }
  if (!entries.isArray()) return entries;
  auto& list = entries.arrayValue();
  const auto before = list.size();
  // An entry without "n" has no name to judge and stays.
  std::erase_if(list, [&](const Value& entry) {
    const Value* name = entry.find("n");
    return name && !isText(name->stringValue());
  });
  *dropped = list.size() != before;
  return entries;
}

}  // namespace ha::ops
