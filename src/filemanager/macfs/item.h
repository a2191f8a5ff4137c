#pragma once
// How operations name an item: by path, or by a reference the client holds. Both reach the
// same item; a reference keeps naming it after a rename or a move within its volume.
#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "filemanager/macfs/result.h"

namespace ha::macfs {

// 80 opaque bytes: a file handle of the volume, the volume's mount key and a check word
// (or a slot of a bounded registry where the volume gives no handles). 80 zero bytes is
// the null reference, which names no item.
struct ItemRef {
  static constexpr size_t kSize = 80;
  std::array<uint8_t, kSize> bytes{};
  bool isNull() const {
    for (uint8_t b : bytes)
      if (b) return false;
    return true;
  }
  friend bool operator==(const ItemRef&, const ItemRef&) = default;
};

class Item {
 public:
  static Item atPath(std::string path) { return Item(std::move(path)); }
  static Item byReference(const ItemRef& ref) { return Item(ref); }
  // Null when the item is named the other way.
  const std::string* path() const { return std::get_if<std::string>(&where_); }
  const ItemRef* reference() const { return std::get_if<ItemRef>(&where_); }

 private:
  explicit Item(std::variant<std::string, ItemRef> where) : where_(std::move(where)) {}
  std::variant<std::string, ItemRef> where_;
};

// Turning paths into references and back. Built by the file-references family.
class References {
 public:
  virtual ~References() = default;
  // The reference of the item at `path` (a final symbolic link itself). One item always
  // gives the same bytes, so the client may compare references by their bytes.
  virtual Result<ItemRef> referenceForPath(const std::string& path) = 0;
  // The item's path now. The null reference fails with -50; a reference whose item is
  // gone (or whose volume was unmounted) fails with -43.
  virtual Result<std::string> pathForReference(const ItemRef& ref) = 0;
};

}  // namespace ha::macfs
