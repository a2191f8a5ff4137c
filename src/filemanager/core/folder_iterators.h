#pragma once
// The folder iterators a session has open, by token. Each holds an open folder (one
// descriptor); the table belongs to the session's manager, so whatever the client leaves
// open is closed when the session ends. Tokens are never reused within a session and mean
// nothing to another one.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "filemanager/core/session_descriptors.h"
#include "filemanager/macfs/catalog_items.h"
#include "filemanager/macfs/entry_facts_ahead.h"
#include "filemanager/macfs/item.h"

namespace ha {

struct FolderIterator {
  SessionDescriptors::Place place;              // the open folder's place under the session's cap
  macfs::ItemRef folder;                        // the folder, wherever it moves
  std::unique_ptr<macfs::FolderCursor> cursor;  // the open folder
  macfs::FolderTimes openedAt;                  // its times when the iterator was opened
  // Names read ahead, to see the end coming or for `ahead`, which reads their facts while the
  // caller works: `ready` holds those read for the first names, `readyAt` the next to use,
  // and `readingAhead` says that `ahead` has a read not yet taken.
  std::deque<std::string> pending;
  std::unique_ptr<macfs::EntryFactsAhead> ahead;
  std::optional<macfs::EntryFactsAhead::Read> ready;
  size_t readyAt = 0;
  bool readingAhead = false;
  // The path the last bulk read found the folder at, and the folder's identity there: while
  // the path still names that item, the next read takes it with one status read instead of
  // resolving the reference again (the open folder keeps its inode number from being reused).
  struct KnownPath {
    std::string path;
    uint64_t device = 0, inode = 0;
    // The volume that item is on, once a read looked it up: the same item keeps its volume.
    struct Volume {
      uint64_t rootInode = 0;
      int16_t refNum = 0;
    };
    std::optional<Volume> volume;
  };
  std::optional<KnownPath> lastPath;
  bool reachedEnd = false;
  bool reportedBadName = false;  // a name that is not UTF-8 was skipped and logged
  std::mutex busy;               // one bulk read at a time
};

class FolderIterators {
 public:
  // A new token, never 0.
  uint64_t add(std::shared_ptr<FolderIterator> iterator) {
    MutexLock lock(mutex_);
    const uint64_t token = ++lastToken_;
    open_[token] = std::move(iterator);
    return token;
  }
  std::shared_ptr<FolderIterator> find(uint64_t token) const {
    MutexLock lock(mutex_);
    auto it = open_.find(token);
    return it == open_.end() ? nullptr : it->second;
  }
  // False for a token that is not open.
  bool remove(uint64_t token) {
    std::shared_ptr<FolderIterator> closing;  // closed outside the lock
    MutexLock lock(mutex_);
    auto it = open_.find(token);
    if (it == open_.end()) return false;
    closing = std::move(it->second);
    open_.erase(it);
    return true;
  }
  size_t size() const {
    MutexLock lock(mutex_);
    return open_.size();
  }

 private:
  mutable Mutex mutex_;
  uint64_t lastToken_ GUARDED_BY(mutex_) = 0;
  std::map<uint64_t, std::shared_ptr<FolderIterator>> open_ GUARDED_BY(mutex_);
};

}  // namespace ha
