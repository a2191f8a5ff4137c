#pragma once
// Reads the facts of a folder's next entries on a thread of its own while the caller works
// on the entries it has, so that the status, attribute and access reads of one batch overlap
// the building of the ones before. It reads no references: they are numbered in the order
// they are made, which stays the caller's. The thread reads entries relative to the folder's
// descriptor only, so the caller may go on reading the cursor's names and entries meanwhile.
// A caller that comes for the facts before they are all read reads the rest with the thread,
// from the last entry back, instead of waiting: each entry is read whole by one thread, so
// its name is looked up on one core only.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filemanager/macfs/entry_facts.h"

namespace ha::macfs {

class Store;
class FolderCursor;

class EntryFactsAhead {
 public:
  // The facts of `names`, read for the folder at `folder` with `wants`.
  struct Read {
    std::string folder;
    EntryWants wants;
    std::vector<std::string> names;
    std::vector<EntryFacts> facts;
  };

  EntryFactsAhead() = default;
  ~EntryFactsAhead();
  EntryFactsAhead(const EntryFactsAhead&) = delete;
  EntryFactsAhead& operator=(const EntryFactsAhead&) = delete;

  // Starts reading the facts of `names`; for wants.reference only the handles are read, the
  // references being the caller's to make. The last read must have been taken.
  void start(Store& store, FolderCursor& cursor, std::string folder, std::vector<std::string> names, EntryWants wants);
  // Reads what is left of the read started last along with the thread and hands it over;
  // none when none was started.
  std::optional<Read> take();

 private:
  void run();
  // Reads the facts of entries [from, to) of the read in hand, with the lock let go, and
  // ends the read when they were its last.
  void readEntries(std::unique_lock<std::mutex>& lock, size_t from, size_t to);

  std::mutex mutex_;
  std::condition_variable changed_;
  Store* store_ = nullptr;
  FolderCursor* cursor_ = nullptr;
  // The read in hand: its entries from front_ to back_ are not yet taken by either thread
  // (the thread takes from the front, the caller from the back); `read_` itself changes
  // only while no entry is being read.
  Read read_;
  std::vector<std::optional<EntryFacts>> facts_;
  size_t front_ = 0;
  size_t back_ = 0;
  size_t left_ = 0;  // entries not yet read
  std::optional<Read> done_;  // read, waiting for take()
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ha::macfs
