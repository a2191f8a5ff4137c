#include "filemanager/ops/item_lock.h"

#include "base/errors.h"
#include "filemanager/macfs/flags.h"

namespace ha::ops {
namespace {

Outcome<bool> setImmutable(macfs::Store& store, const std::string& path, bool on) {
  if (path.empty()) return {false, LastError::code(kDarwinEINVAL)};
  const auto item = macfs::Item::atPath(path);
  // The link's own flags, never the target's: the platform's fallback to the link-following
  // call where a link could not hold flags would have locked the target instead.
  auto flags = store.flags(item, macfs::LinkMode::Link);
  if (!flags) return {false, LastError::code(flags.error())};
  if (bool(*flags & macfs::kUserImmutable) == on) return {false, LastError::code(0)};
  const uint32_t wanted = on ? *flags | macfs::kUserImmutable : *flags & ~macfs::kUserImmutable;
  auto set = store.setFlags(item, wanted, macfs::LinkMode::Link);
  if (!set) return {false, LastError::code(set.error())};
  return {true, LastError::code(0)};
}

}  // namespace

Outcome<bool> lockFileAtPath(VLFileManager&, macfs::Store& store, const std::string& path) {
  return setImmutable(store, path, true);
}

Outcome<bool> unlockFileAtPath(VLFileManager&, macfs::Store& store, const std::string& path) {
  return setImmutable(store, path, false);
}

}  // namespace ha::ops
