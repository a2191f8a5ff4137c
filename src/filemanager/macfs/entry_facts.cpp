#include "filemanager/macfs/entry_facts.h"

#include "filemanager/macfs/store.h"

namespace ha::macfs {

// Asks the store for one entry's facts, one call per wanted fact. It fills neither `handle` nor
// `clientAttributes`, even with wants.handle set, so callers must accept both as none.
EntryFacts entryFactsByPath(Store& store, const std::string& path, EntryWants wants) {
  EntryFacts facts{store.metadata(Item::atPath(path), LinkMode::Link), {}, {}, {}, {}, {}};
  if (!facts.metadata) return facts;
  if (wants.access) facts.access = store.userAccess(path);
  if (wants.resourceFork && facts.metadata->status.kind != ItemKind::Directory)
    facts.resourceFork = store.resourceForkSizes(path);
  if (wants.reference) facts.reference = store.referenceForPath(path);
  if (wants.volume) facts.volume = store.volumeContaining(path);
  return facts;
}

}  // namespace ha::macfs
