/*
 * Holds the archive classes by name under a reader-writer lock, and builds the four codec
 * callbacks for classes whose content is one dictionary. A class passes add's checks once and is
 * stored as const, so threads share the object find returns without holding the lock.
 */
#include "base/archive/archive_registry.h"

#include <mutex>

namespace ha {

ArchiveRegistry& ArchiveRegistry::shared() {
  static ArchiveRegistry registry;
  return registry;
}

bool ArchiveRegistry::add(ArchiveClass c) {
  if (c.chain.empty() || c.name().empty() || isBuiltInArchiveClass(c.name())) return false;
  if (!c.encodeSequential || !c.decodeSequential || !c.encodeKeyed || !c.decodeKeyed) return false;
  // A chain of A alone becomes A, NSObject; one already ending in NSObject is kept.
  if (c.chain.back().name != "NSObject") c.chain.push_back({"NSObject", 0});
  std::unique_lock l(lock_);
  // Copied first, because the next line moves c and the order in which arguments are evaluated is
  // unspecified.
  std::string name = c.name();
  return classes_.emplace(std::move(name), std::make_shared<const ArchiveClass>(std::move(c))).second;
}

std::shared_ptr<const ArchiveClass> ArchiveRegistry::find(std::string_view name) const {
  std::shared_lock l(lock_);
  auto it = classes_.find(name);
  // The returned shared_ptr keeps the class alive even if remove erases its entry meanwhile.
  return it == classes_.end() ? nullptr : it->second;
}

bool ArchiveRegistry::remove(std::string_view name) {
  std::unique_lock l(lock_);
  auto it = classes_.find(name);
  if (it == classes_.end()) return false;
  classes_.erase(it);
  return true;
}

ArchiveClass dictionaryArchiveClass(
    std::vector<ArchiveClassName> chain, std::function<Value::Dictionary(const Archivable&)> toDictionary,
    std::function<std::shared_ptr<Archivable>(const Value::Dictionary&)> fromDictionary) {
  ArchiveClass c;
  c.chain = std::move(chain);
  c.encodeSequential = [toDictionary](const Archivable& o, SequentialArchiveWriter& w) {
    return w.writeObject(Value(toDictionary(o)));
  };
  c.decodeSequential = [fromDictionary](SequentialArchiveReader& r) -> std::shared_ptr<Archivable> {
    auto v = r.readObject();
    if (!v || !v->isDictionary()) return nullptr;
    return fromDictionary(v->dictionaryValue());
  };
  c.encodeKeyed = [toDictionary](const Archivable& o, KeyedArchiveWriter& w) {
    for (const auto& [k, v] : toDictionary(o))
      if (!w.encode(k, v)) return false;
    return true;
  };
  c.decodeKeyed = [fromDictionary](KeyedArchiveReader& r) -> std::shared_ptr<Archivable> {
    Value::Dictionary d;
    for (const std::string& k : r.keys()) {
      auto v = r.decode(k);
      // One undecodable value fails the whole object rather than leaving a partial dictionary.
      if (!v) return nullptr;
      d.emplace(k, std::move(*v));
    }
    return fromDictionary(d);
  };
  return c;
}

}  // namespace ha
