#include "filemanager/ops/item_metadata_carry.h"

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace ha::ops {
namespace {

using macfs::Item;
using macfs::LinkMode;

constexpr LinkMode kCarryItemItself = LinkMode::Link;

struct CarryFailure {
  int code = 0;
  bool asRoot = true;
  // What the item has and the copy must hold (attributes, Finder info, resource fork, ACL
  // text, flags): a volume that cannot hold it fails the carry, so a move keeps its source.
  template <class T>
  void note(const macfs::Result<T>& r) {
    if (!code && !r) code = r.error();
  }
  // The stored dates: a volume that cannot hold them keeps its own.
  template <class T>
  void noteDate(const macfs::Result<T>& r) {
    if (!r && r.error() == kDarwinENOTSUP) return;
    notePrivate(r);
  }
  // What only the agent's private attributes hold (dates, the ACL text): a process that is
  // not root may not write them anywhere, as a volume without them could not.
  template <class T>
  void notePrivate(const macfs::Result<T>& r) {
    if (!asRoot && r.error() == kDarwinEPERM) return;
    note(r);
  }
};

// Everything but the flags.
void carryOne(macfs::Store& store, const Item& from, const Item& to, CarryFailure& failure) {
  auto metadata = store.metadata(from, kCarryItemItself);
  if (!metadata) return failure.note(metadata);
  const bool isLink = metadata->status.kind == macfs::ItemKind::SymbolicLink;
  if (auto names = store.attributeNames(from, kCarryItemItself)) {
    for (const auto& name : *names) {
      if (name == macfs::kFinderInfoName || name == macfs::kResourceForkName) continue;
      auto value = store.attribute(from, name, kCarryItemItself);
      if (!value) {
        if (value.error() != kDarwinENOATTR) failure.note(value);  // gone meanwhile: nothing to carry
        continue;
      }
      failure.note(store.setAttribute(to, name, *value, kCarryItemItself));
    }
  } else {
    failure.note(names);
  }
  if (metadata->finderInfo) failure.note(store.setFinderInfo(to, *metadata->finderInfo, kCarryItemItself));
  if (!isLink) {
    auto fork = store.resourceForkValue(from, kCarryItemItself);
    if (fork && *fork) failure.note(store.setResourceForkValue(to, **fork, kCarryItemItself));
    else failure.note(fork);
  }
  auto acl = store.acl(from, kCarryItemItself);
  if (acl && acl->text) failure.notePrivate(store.setAclText(to, *acl->text, kCarryItemItself));
  else failure.note(acl);
  failure.noteDate(store.setCreationDate(to, metadata->creationDate, kCarryItemItself));
  if (metadata->backupDate) failure.noteDate(store.setBackupDate(to, *metadata->backupDate, kCarryItemItself));
}

}  // namespace

macfs::Status carryItemMetadata(macfs::Store& store, HeldTree& from, HeldTree& to,
                                const std::vector<std::string>& relativePaths) {
  CarryFailure failure;
  failure.asRoot = store.runsAsRoot();
  // A step that cannot be taken (a folder of either tree swapped for a link) fails the carry.
  auto reach = [&](const std::string& relative) -> std::optional<std::pair<Item, Item>> {
    auto source = from.itemPath(relative);
    auto copy = source ? to.itemPath(relative) : macfs::Result<std::string>(macfs::Failure{source.error()});
    if (!copy) return failure.note(copy), std::nullopt;
    return std::pair{Item::atPath(std::move(*source)), Item::atPath(std::move(*copy))};
  };
  // The flags are read on the way down and set on the way back up, only where there are any:
  // most trees have none, and going back up a deep tree opens its folders again.
  std::vector<std::pair<const std::string*, uint32_t>> flagged;
  for (const auto& relative : relativePaths) {
    auto items = reach(relative);
    if (!items) continue;
    carryOne(store, items->first, items->second, failure);
    auto flags = store.flags(items->first, kCarryItemItself);
    if (flags && *flags) flagged.emplace_back(&relative, *flags);
    else failure.note(flags);
  }
  for (auto it = flagged.rbegin(); it != flagged.rend(); ++it)
    if (auto items = reach(*it->first)) failure.note(store.setFlags(items->second, it->second, kCarryItemItself));
  if (failure.code) return macfs::Failure{failure.code};
  return macfs::Done{};
}

}  // namespace ha::ops
