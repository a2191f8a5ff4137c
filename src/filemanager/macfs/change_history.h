#pragma once
// The change history of a volume, as the history queries read it (ops/history.h): the
// journal's identifier, the range of IDs it still holds, and its records as paths relative
// to the root of the mount a path was reached through.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ha::macfs {

struct HistoryRecord {
  uint64_t id = 0;
  uint32_t flags = 0;  // kJournalMustRescan (journal_store.h)
  std::string path;    // relative to the mount's root, no leading "/": "" is the root
};

struct HistorySpan {
  std::string deviceUUID;   // the journal's identifier, upper case
  uint64_t oldestRetained = 0;  // every record with this ID or above is still held
  uint64_t lastID = 0;          // the latest ID, once what the kernel had queued is recorded
  std::vector<HistoryRecord> records;  // after the asked ID up to lastID, in order
  // The volume's journal could not start: no history is known, every query is a new base
  // (IDs 0) under the identifier above, which lasts only while the agent runs.
  bool reset = false;
};

class ChangeHistory {
 public:
  virtual ~ChangeHistory() = default;
  // The history of the volume holding `path` (a final link followed), with the records
  // after `after` when given. A record of a folder that holds the mount's root, of a gap,
  // reads as one at the root; other records outside the mount are left out. None when the
  // volume keeps no history; a reset span when its journal could not start.
  virtual std::optional<HistorySpan> changeHistory(const std::string& path, std::optional<uint64_t> after) = 0;
};

}  // namespace ha::macfs
