/*
 * Converts an atom to and from a dictionary of four numbers and an optional object, and registers
 * the two conversions as an archive class. A number that does not fit its 32-bit field rejects the
 * whole atom on the way back.
 */
#include "base/atom_archive.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "base/archive/archive_registry.h"

namespace ha {

namespace {

// These strings are the archived form itself: after a renaming, field() would find the old key
// absent and return 0.
constexpr const char* kKind = "k";
constexpr const char* kTag1 = "t1";
constexpr const char* kTag2 = "t2";
constexpr const char* kMode = "sd";
constexpr const char* kObject = "o";

// The 32-bit field a key holds: 0 when absent, nothing when it is not such a number.
std::optional<uint32_t> field(const Value::Dictionary& keys, const char* key) {
  auto it = keys.find(key);
  if (it == keys.end()) return 0u;
  const Value& v = it->second;
  if (!v.isInteger()) return std::nullopt;
  // Unsigned values are compared by their raw bits, since those above INT64_MAX have no signed
  // 64-bit equal.
  if (v.isUnsigned()) {
    uint64_t u = v.rawIntegerBits();
    if (u > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return uint32_t(u);
  }
  int64_t s = v.longLongValue();
  if (s < std::numeric_limits<int32_t>::min() || s > int64_t(std::numeric_limits<uint32_t>::max())) return std::nullopt;
  // The conversion is modulo 2^32, so -1 becomes 0xFFFFFFFF.
  return uint32_t(s);
}

}  // namespace

Value::Dictionary atomArchiveKeys(const VLBAtom& atom) {
  Value::Dictionary keys{{kKind, Value(atom.atomKind())},
                         {kTag1, Value(atom.atomTag1())},
                         {kTag2, Value(atom.atomTag2())},
                         {kMode, Value(atom.serializedDataMode())}};
  if (!atom.atomRepresentedObject().isNull()) keys.emplace(kObject, atom.atomRepresentedObject());
  return keys;
}

std::shared_ptr<VLBAtom> atomFromArchiveKeys(const Value::Dictionary& keys) {
  auto kind = field(keys, kKind), tag1 = field(keys, kTag1), tag2 = field(keys, kTag2), mode = field(keys, kMode);
  if (!kind || !tag1 || !tag2 || !mode) return nullptr;
  auto it = keys.find(kObject);
  auto atom = std::make_shared<VLBAtom>(it == keys.end() ? Value() : it->second, *kind, *tag1, *tag2);
  // This replaces the process default set by the constructor, even when the key is absent and the
  // mode is 0.
  atom->setSerializedDataMode(*mode);
  return atom;
}

bool registerAtomArchiveClass() {
  ArchiveRegistry& registry = ArchiveRegistry::shared();
  if (registry.find(VLBAtom::kClassName)) return true;
  // Class version 0, as for any class that never set one.
  return registry.add(dictionaryArchiveClass(
      {{VLBAtom::kClassName, 0}}, [](const Archivable& o) { return atomArchiveKeys(static_cast<const VLBAtom&>(o)); },
      [](const Value::Dictionary& keys) -> std::shared_ptr<Archivable> { return atomFromArchiveKeys(keys); }));
}

}  // namespace ha
