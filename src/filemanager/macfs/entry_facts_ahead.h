#pragma once
// Reads the facts of a folder's next entries on a thread of its own while the caller works
// on the entries it has, so that the status, attribute and access reads of one batch overlap
// the building of the ones before. It reads no references: they are numbered in the order
// they are made, which stays the caller's. The thread reads entries relative to the folder's
// descriptor only, so the caller may go on reading the cursor's names and entries meanwhile.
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
  // Waits for the read started last and hands it over; none when none was started.
  std::optional<Read> take();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  Store* store_ = nullptr;
  FolderCursor* cursor_ = nullptr;
  std::optional<Read> asked_;  // waiting for the thread
  std::optional<Read> done_;   // read, waiting for take()
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ha::macfs
