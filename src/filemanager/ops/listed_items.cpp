/*
 * Turns one entry of a collected folder into a CollectedItem, whichever of two forms the
 * collection has. listedItem first asks the value for its compact rows and, when it has them,
 * copies the fields of row `i`; otherwise it reads element `i` as a dictionary with one-letter
 * keys. Both ways pass the catalog and status bytes through nativeRecord, so a caller gets the
 * same optional records either way.
 */
#include "filemanager/ops/listed_items.h"

#include <cstring>
#include <span>

#include "filemanager/ops/collected_entries.h"

namespace ha::ops {
namespace {

template <class Record>
std::optional<Record> nativeRecord(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  Record r{};
  // Copies no more than the record holds: shorter data leaves the tail zero from the initialiser,
  // longer data is cut off.
  std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
  return r;
}

template <class Record>
std::optional<Record> nativeRecord(const Value* v) {
  if (!v || !v->isData()) return std::nullopt;
  return nativeRecord<Record>(std::span<const uint8_t>(v->dataValue()));
}

CollectedItem itemOfRow(const CollectedEntry& e) {
  CollectedItem item;
  item.reference = e.reference;
  item.catalog = nativeRecord<FSCatalogInfo>(e.catalog.bytes());
  item.status = nativeRecord<StructStat>(e.status.bytes());
  item.name = e.name;
  item.isPackage = e.isPackage;
  item.keys = e.optional;
  return item;
}

CollectedItem itemOfDictionary(const Value::Dictionary& entry) {
  CollectedItem item;
  for (const auto& [key, value] : entry) {
    if (key == "f" && value.isData()) {
      macfs::ItemRef ref;
      std::memcpy(ref.bytes.data(), value.dataValue().data(), std::min(value.dataValue().size(), ref.bytes.size()));
      item.reference = ref;
    } else if (key == "c") {
      item.catalog = nativeRecord<FSCatalogInfo>(&value);
    } else if (key == "s") {
      item.status = nativeRecord<StructStat>(&value);
    } else if (key == "n" && value.isString()) {
      item.name = value.stringValue();
    } else if (key == "p") {
      item.isPackage = value.boolValue();
    } else {
      // Takes unknown keys, and also an "f" that is no data or an "n" that is no string, so such a
      // value is kept here under its key.
      item.keys.emplace(key, value);
    }
  }
  return item;
}

}  // namespace

size_t listedCount(const Value& entries) { return entries.isArray() ? entries.count() : 0; }

std::optional<CollectedItem> listedItem(const Value& entries, size_t i) {
  if (const auto* rows = dynamic_cast<const CollectedEntries*>(entries.arrayRows())) {
    if (i >= rows->entries.size()) return std::nullopt;
    return itemOfRow(rows->entries[i]);
  }
  if (!entries.isArray() || i >= entries.arrayValue().size()) return std::nullopt;
  const Value& entry = entries.arrayValue()[i];
  if (!entry.isDictionary()) return std::nullopt;
  return itemOfDictionary(entry.dictionaryValue());
}

}  // namespace ha::ops
