#pragma once
// The on-disk store of one volume's change journal, in a folder of its own (0700):
//   header            journal UUID, oldest retained ID, reserved-ID ceiling (replaced atomically)
//   segment-<first>   append-only records: ID, flags, path from the file system's root
// IDs are handed out from reserved blocks: the header is on disk with the new ceiling
// before an ID of a block is used, and a reopened store continues above the ceiling, so IDs
// only grow, also after a crash. A torn record at a segment's end (a crash mid-append) is
// cut off; a missing or damaged header starts the store anew, with a new UUID. When the
// segments together pass the size bound, the oldest segments go and the oldest retained ID
// moves up to the first ID still kept.
//
// Thread-safe. The records are also kept in memory, so a replay reads no file.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace ha::macfs {

// Something may have happened at or beneath the record's path that the journal missed.
inline constexpr uint32_t kJournalMustRescan = 0x01;
// The longest path a record holds.
inline constexpr size_t kJournalMaxPathBytes = 1 << 16;

struct JournalRecord {
  uint64_t id = 0;
  uint32_t flags = 0;
  std::string path;  // from the file system's root: "/" or "/a/b"
};

struct JournalStoreLimits {
  uint64_t maxBytes = 64ull << 20;  // all segments together
  uint64_t reserveBlock = 1024;     // IDs reserved by one header write
  // The store of a file system not mounted for this long is removed (change_journal.h).
  std::chrono::seconds keepUnseen = std::chrono::hours(24 * 30);
};

class JournalStore {
 public:
  // The store in `folder`, made when missing. None when the folder cannot be made or written.
  static std::unique_ptr<JournalStore> open(const std::string& folder, JournalStoreLimits limits = {});
  ~JournalStore();
  JournalStore(const JournalStore&) = delete;
  JournalStore& operator=(const JournalStore&) = delete;

  // Upper case, as generateGUID makes it.
  const std::string& uuid() const { return uuid_; }
  // Every record with this ID or above is still kept.
  uint64_t oldestRetained() const;
  // The ID of the latest record; a new store has given none and answers the ID below its first.
  uint64_t lastID() const;
  // Appends one record under the next ID and returns that ID. 0 when nothing was recorded:
  // the header could not be written for a new block (no ID spent), the segment could not be
  // written (a full disk, an I/O error: the ID is spent, a partly written record cut off
  // again) or the path is too long; `error` then receives the errno (0 for the path).
  uint64_t append(uint32_t flags, const std::string& path, int* error = nullptr);
  // Appends the records in order under consecutive IDs with one write of the segment (and at
  // most one of the header), and returns the last ID; 0 when none was recorded, as above (a
  // path too long refuses the whole batch). An empty batch answers lastID().
  uint64_t appendAll(const std::vector<std::pair<uint32_t, std::string>>& records, int* error = nullptr);
  // The records with from < ID <= upTo, in order.
  std::vector<JournalRecord> recordsBetween(uint64_t from, uint64_t upTo) const;
  uint64_t bytesOnDisk() const;

 private:
  struct Segment {
    uint64_t firstID;
    uint64_t bytes;
    size_t records;  // how many of records_ it holds, in order
  };
  JournalStore(std::string folder, JournalStoreLimits limits);
  [[nodiscard]] bool load();
  [[nodiscard]] bool startAnew();
  [[nodiscard]] bool writeHeader();
  [[nodiscard]] bool openSegmentFor(uint64_t id);
  void dropOldSegments();
  std::string segmentPath(uint64_t firstID) const;

  const std::string folder_;
  const JournalStoreLimits limits_;
  mutable std::mutex mutex_;
  std::string uuid_;
  uint64_t oldest_ = 1;
  uint64_t ceiling_ = 0;  // IDs up to here may be used without another header write
  uint64_t next_ = 1;
  std::deque<JournalRecord> records_;
  std::deque<Segment> segments_;
  uint64_t totalBytes_ = 0;
  UniqueFd current_;
};

}  // namespace ha::macfs
