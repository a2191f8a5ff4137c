#include "filemanager/macfs/entry_facts_ahead.h"

#include "filemanager/macfs/store.h"

namespace ha::macfs {

EntryFactsAhead::~EntryFactsAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EntryFactsAhead::start(Store& store, FolderCursor& cursor, std::string folder, std::vector<std::string> names,
                            EntryWants wants) {
  wants.handle = wants.reference;
  wants.reference = false;
  {
    std::lock_guard lock(mutex_);
    store_ = &store;
    cursor_ = &cursor;
    asked_ = Read{std::move(folder), wants, std::move(names), {}};
    busy_ = true;
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  changed_.notify_all();
}

std::optional<EntryFactsAhead::Read> EntryFactsAhead::take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
  return std::exchange(done_, std::nullopt);
}

void EntryFactsAhead::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || asked_; });
    if (stopping_) return;
    Read read = std::move(*std::exchange(asked_, std::nullopt));
    lock.unlock();
    read.facts.reserve(read.names.size());
    for (const std::string& name : read.names) read.facts.push_back(store_->entryFacts(*cursor_, read.folder, name, read.wants));
    lock.lock();
    done_ = std::move(read);
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace ha::macfs
