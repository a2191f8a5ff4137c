#include "filemanager/macfs/entry_facts_ahead.h"

#include <algorithm>

#include "filemanager/macfs/store.h"

namespace ha::macfs {
namespace {

// Entries either thread takes at a time: few enough that the two meet close to when both
// are done, enough that they seldom ask for the lock.
constexpr size_t kEntriesTaken = 16;

}  // namespace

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
    const size_t count = names.size();
    read_ = Read{std::move(folder), wants, std::move(names), {}};
    // Reserved on the caller's thread, which lets go of it: allocated on the other, it came
    // back as fresh pages read after read.
    read_.facts.reserve(count);
    facts_.clear();
    facts_.resize(count);
    front_ = 0;
    back_ = left_ = count;
    busy_ = true;
    if (count == 0) {
      done_ = std::move(read_);
      busy_ = false;
      return;
    }
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  changed_.notify_all();
}

void EntryFactsAhead::readEntries(std::unique_lock<std::mutex>& lock, size_t from, size_t to) {
  lock.unlock();
  for (size_t i = from; i < to; ++i)
    facts_[i] = store_->entryFacts(*cursor_, read_.folder, read_.names[i], read_.wants);
  lock.lock();
  left_ -= to - from;
  if (left_ > 0) return;
  for (auto& facts : facts_) read_.facts.push_back(std::move(*facts));
  done_ = std::move(read_);
  busy_ = false;
  changed_.notify_all();
}

std::optional<EntryFactsAhead::Read> EntryFactsAhead::take() {
  std::unique_lock lock(mutex_);
  while (busy_) {
    if (front_ < back_) {
      const size_t to = back_;
      back_ = std::max(front_, back_ - std::min(back_, kEntriesTaken));
      readEntries(lock, back_, to);
    } else {
      changed_.wait(lock);
    }
  }
  return std::exchange(done_, std::nullopt);
}

void EntryFactsAhead::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || front_ < back_; });
    if (stopping_) return;
    const size_t from = front_;
    front_ = std::min(back_, front_ + kEntriesTaken);
    readEntries(lock, from, front_);
  }
}

}  // namespace ha::macfs
