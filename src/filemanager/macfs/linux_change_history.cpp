// The change history of the Linux store, from the process's change journals.
#include "filemanager/macfs/change_journal.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::macfs {

std::optional<HistorySpan> LinuxStore::changeHistory(const std::string& path, std::optional<uint64_t> after) {
  auto volume = ChangeJournals::shared().forPath(path);
  if (!volume) return std::nullopt;
  HistorySpan span;
  if (!volume->journal) {
    span.deviceUUID = volume->resetID;
    span.reset = true;
    return span;
  }
  span.deviceUUID = volume->journal->uuid();
  span.lastID = volume->journal->drain();
  span.oldestRetained = volume->journal->oldestRetained();
  if (!after) return span;
  // Records are kept from the file system's root; the mount may show only a folder of it.
  const std::string& root = volume->mount.root;
  std::vector<JournalRecord> records = volume->journal->recordsBetween(*after, span.lastID);
  // A file mapped writable now may have been written through the mapping: told only later.
  for (std::string& folder : volume->journal->foldersOfMappedFiles())
    records.push_back({span.lastID, 0, std::move(folder)});
  for (JournalRecord& r : records) {
    std::string relative;
    if (isAtOrBeneath(r.path, root)) {
      relative = root == "/" ? r.path.substr(1) : r.path.substr(std::min(r.path.size(), root.size() + 1));
    } else if (!(r.flags & kJournalMustRescan) || !isBeneath(root, r.path)) {
      continue;
    }
    span.records.push_back({r.id, r.flags, std::move(relative)});
  }
  return span;
}

}  // namespace ha::macfs
