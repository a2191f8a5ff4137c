#pragma once
// The entries of a folder's collection as the main collector (folder_collection.h) gathers
// them: each item's records in the client's form, reference, name, package flag and the
// optional keys, held as rows (base/dictionary_rows.h), so that a reply of tens of
// thousands of entries is written without a dictionary value per entry. The array value
// made of them is the array of the entries' CollectedInfo dictionaries.
#include <deque>
#include <string>
#include <vector>

#include "base/dictionary_rows.h"
#include "base/value.h"
#include "filemanager/macfs/item.h"

namespace ha::ops {

struct CollectedEntry {
  Bytes catalog;               // "c"
  macfs::ItemRef reference;    // "f"
  std::string name;            // "n"
  bool isPackage = false;      // "p"
  Bytes status;                // "s"
  Value::Dictionary optional;  // every other key
};

class CollectedEntries final : public DictionaryRows {
 public:
  // A deque: a folder of 100,000 items is gathered without moving what it holds already.
  std::deque<CollectedEntry> entries;

  size_t count() const override { return entries.size(); }
  void fields(size_t i, std::vector<Field>& out) const override;
};

// The collection without the entries whose names are not UTF-8 (replies carry text only);
// `dropped` tells whether there were any. Entries held as rows stay rows.
Value entriesNamedInText(Value entries, bool* dropped);

}  // namespace ha::ops
