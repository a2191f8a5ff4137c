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

// Turning paths into references and back. Failures carry the classic codes: -50 for the
// null reference or bytes this store never made (refused before any system call), -43 for
// an item that is gone or cannot be found, -36 for any other failure of the file system.
class References {
 public:
  virtual ~References() = default;
  // The reference of the item at `path` (a final symbolic link itself, never its target).
  // Two references of one item compare equal with sameItem(); their bytes stay equal only
  // while the item stays in its folder (the bytes carry a hint to find it again).
  virtual Result<ItemRef> referenceForPath(const std::string& path) = 0;
  // The reference of the entry `name` (a POSIX name: "/" is not allowed, ":" is literal)
  // in the folder `parent`.
  virtual Result<ItemRef> referenceForChild(const ItemRef& parent, const std::string& name) = 0;
  // The item's path now, however it was renamed or moved within its volume since the
  // reference was made, also from another run of the process. An item deleted since (even
  // when another item took its inode number) fails with -43, as does an unmounted volume.
  virtual Result<std::string> pathForReference(const ItemRef& ref) = 0;
  // Whether both name the same item: the volume and the item's identity on it, whatever
  // mount (a bind mount included) the references were made through.
  virtual Result<bool> sameItem(const ItemRef& a, const ItemRef& b) = 0;
};

}  // namespace ha::macfs
