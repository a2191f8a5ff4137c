#pragma once
// The entries of a folder's collection as the main collector (folder_collection.h) gathers
// them: each item's records in the client's form, reference, name, package flag and the
// optional keys, held as rows (base/dictionary_rows.h), so that a reply of tens of
// thousands of entries is written without a dictionary value per entry. The array value
// made of them is the array of the entries' CollectedInfo dictionaries.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/block_list.h"
#include "base/dictionary_rows.h"
#include "base/value.h"
#include "filemanager/macfs/item.h"
#include "filemanager/macfs/native_records.h"

namespace ha::ops {

// A record in the client's form, kept within the entry: a client's forms are no larger than
// the native records, so a large collection holds no allocation of its own per record. A
// larger one is kept apart all the same.
class RecordBytes {
 public:
  RecordBytes() = default;
  explicit RecordBytes(Bytes bytes) {
    if (bytes.size() > held_.size()) {
      larger_ = std::move(bytes);
      return;
    }
    std::copy(bytes.begin(), bytes.end(), held_.begin());
    size_ = uint8_t(bytes.size());
  }
  std::span<const uint8_t> bytes() const {
    return larger_.empty() ? std::span<const uint8_t>(held_.data(), size_) : std::span<const uint8_t>(larger_);
  }

 private:
  static constexpr size_t kHeld = std::max(sizeof(FSCatalogInfo), sizeof(StructStat));
  static_assert(kHeld <= UINT8_MAX);
  std::array<uint8_t, kHeld> held_;
  uint8_t size_ = 0;
  Bytes larger_;
};

struct CollectedEntry {
  RecordBytes catalog;         // "c"
  macfs::ItemRef reference;    // "f"
  std::string name;            // "n"
  bool isPackage = false;      // "p"
  RecordBytes status;          // "s"
  Value::Dictionary optional;  // every other key
  // Not part of the dictionary: whether the listing of the item's attributes held any that an
  // access control list is kept in; none when they were not listed.
  std::optional<bool> aclAttributes;
};

// Made shared (std::make_shared), so that whoever replied with them can tell, from the array
// value alone, when nothing else holds them any more: the one time rows change is when the
// agent lets go of a reply's entries that nobody can read again (agent/replied_entries.h).
class CollectedEntries final : public DictionaryRows, public std::enable_shared_from_this<CollectedEntries> {
 public:
  // A folder of 100,000 items is gathered without moving what it holds already, into memory
  // the collections before it used.
  BlockList<CollectedEntry> entries;

  size_t count() const override { return entries.size(); }
  void fields(size_t i, std::vector<Field>& out) const override;
};

// What the listing found of entry `i` of `entries`, an array made of these rows: whether
// the item keeps any access control list attribute. None for an array of other values.
std::optional<bool> listedAclAttributes(const Value& entries, size_t i);

// The collection without the entries whose names are not UTF-8 (replies carry text only);
// `dropped` tells whether there were any. Entries held as rows stay rows.
Value entriesNamedInText(Value entries, bool* dropped);

}  // namespace ha::ops
