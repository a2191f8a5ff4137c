/*
 * Keeps a session's open forks by number and the process-wide resource images that opens of the
 * same fork share. An image is loaded once into a memory file, and its bytes are charged to a
 * common budget before they are written through it. Changes mark the image dirty and schedule a
 * deferred store, and closing an open flushes it as well. Closing has two steps: the caller takes
 * the entry out of its table, then passes it to the matching close function.
 */
#include "filemanager/core/open_forks.h"

#include <algorithm>

#include "base/errors.h"
#include "filemanager/core/deferred_image_stores.h"
#include "filemanager/core/resource_image_budget.h"

#include "filemanager/macfs/fork_descriptors.h"
#include "filemanager/macfs/store.h"

namespace ha {

// Numbers run on from the last one given, so a closed number is not reused until the count comes
// round. After 32767 comes 1, which keeps 0 and negative numbers out; if 1 is still open, 2 is
// tried. The loop tries each number once.
int16_t OpenForks::add(std::shared_ptr<OpenFork> fork) {
  std::lock_guard lock(mutex_);
  for (int tries = 0; tries < 32767; ++tries) {
    last_ = last_ >= 32767 ? 1 : int16_t(last_ + 1);
    if (!open_.contains(last_)) {
      open_[last_] = std::move(fork);
      return last_;
    }
  }
  return 0;
}

std::shared_ptr<OpenFork> OpenForks::find(int16_t number) const {
  std::lock_guard lock(mutex_);
  auto it = open_.find(number);
  return it == open_.end() ? nullptr : it->second;
}

// Lookup and removal share one lock, so of two callers closing the same number only one gets the
// fork.
std::shared_ptr<OpenFork> OpenForks::take(int16_t number) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(number);
  if (it == open_.end()) return nullptr;
  auto fork = std::move(it->second);
  open_.erase(it);
  return fork;
}

std::vector<int16_t> OpenForks::numbers() const {
  std::lock_guard lock(mutex_);
  std::vector<int16_t> all;
  for (const auto& [n, f] : open_) all.push_back(n);
  return all;
}

ResourceImage::~ResourceImage() { resourceImageBudget().giveBack(charged_); }

// Takes only the part not yet charged: with 1000 bytes charged and an end of 1500, it asks the
// budget for 500. A refusal leaves the charge as it was.
macfs::Status ResourceImage::chargeUpTo(uint64_t end) {
  if (end <= charged_) return macfs::Done{};
  if (!resourceImageBudget().take(end - charged_)) return macfs::Failure{kMemFullErr};
  charged_ = end;
  return macfs::Done{};
}

void ResourceImage::chargeExactly(uint64_t size) {
  if (size > charged_) resourceImageBudget().charge(size - charged_);
  if (size < charged_) resourceImageBudget().giveBack(charged_ - size);
  charged_ = size;
}

// The first change sets the time of the store; later ones join it without postponing it. The weak
// reference keeps a waiting store from holding the image alive.
void ResourceImage::changed() {
  dirty_ = true;
  if (storeDue_) return;
  storeDue_ = true;
  storeResourceImageAt(weak_from_this(), std::chrono::steady_clock::now() + kResourceImageStoreDelay);
}

macfs::Result<Bytes> ResourceImage::read(uint64_t offset, uint64_t count) {
  std::lock_guard lock(mutex_);
  auto length = macfs::fd::size(memory_.get());
  if (!length) return macfs::Failure{length.error()};
  if (offset >= *length) return Bytes();
  // Limiting by what is left avoids computing offset + count, which could overflow. For a length
  // of 100, offset 90 and count 50 give 10 bytes.
  Bytes bytes(size_t(std::min(count, *length - offset)));
  auto read = macfs::fd::readAt(memory_.get(), offset, bytes);
  if (!read) return macfs::Failure{read.error()};
  bytes.resize(size_t(*read));
  return bytes;
}

// The limit is checked first so that offset plus size cannot overflow in the charge. The charge
// precedes the write, so a refused write leaves the file untouched.
macfs::Result<uint64_t> ResourceImage::write(uint64_t offset, std::span<const uint8_t> bytes) {
  if (!fits(offset, bytes.size())) return macfs::Failure{kDiskFullErr};
  std::lock_guard lock(mutex_);
  if (auto room = chargeUpTo(offset + bytes.size()); !room) return macfs::Failure{room.error()};
  auto written = macfs::fd::writeAt(memory_.get(), offset, bytes);
  if (!written) return macfs::Failure{written.error()};
  changed();
  return written;
}

// Growth is charged before the file is extended, but shrinking gives bytes back only after the
// truncate succeeds. If the truncate fails, the earlier charge is restored.
macfs::Status ResourceImage::resize(uint64_t size) {
  if (size > kLimit) return macfs::Failure{kDiskFullErr};
  std::lock_guard lock(mutex_);
  const uint64_t before = charged_;
  if (auto room = chargeUpTo(size); !room) return room;
  auto done = macfs::fd::truncate(memory_.get(), size);
  if (!done) {
    chargeExactly(before);
    return done;
  }
  chargeExactly(size);
  changed();
  return done;
}

macfs::Result<uint64_t> ResourceImage::size() {
  std::lock_guard lock(mutex_);
  return macfs::fd::size(memory_.get());
}

// Raises the charge without changing the file's length or marking the image changed, so the charge
// may exceed the file's size.
macfs::Status ResourceImage::makeRoom(uint64_t offset, uint64_t count) {
  if (!fits(offset, count)) return macfs::Failure{kDiskFullErr};
  std::lock_guard lock(mutex_);
  return chargeUpTo(offset + count);
}

macfs::Result<UniqueFd> ResourceImage::openDescriptor(bool writable) {
  std::lock_guard lock(mutex_);
  return macfs::fd::reopen(memory_.get(), writable);
}

void ResourceImage::noteChanged() {
  std::lock_guard lock(mutex_);
  changed();
}

void ResourceImage::noteResized(uint64_t size) {
  std::lock_guard lock(mutex_);
  chargeExactly(size);
  changed();
}

void ResourceImage::noteWrittenDirectly() {
  std::lock_guard lock(mutex_);
  // The charge is only raised here, which preserves room already granted through makeRoom for
  // bytes not yet written.
  if (auto length = macfs::fd::size(memory_.get())) chargeExactly(std::max(*length, charged_));
  changed();
}

// `storing_` is held throughout, while `mutex_` covers only the copying, so reads and writes
// continue during the store. A second flush waits, then returns at once if nothing is dirty any
// more.
macfs::Status ResourceImage::flush(macfs::Store& store) {
  std::lock_guard storing(storing_);
  Bytes bytes;
  {
    std::lock_guard lock(mutex_);
    if (!dirty_) return macfs::Done{};
    auto length = macfs::fd::size(memory_.get());
    if (!length) return macfs::Failure{length.error()};
    bytes.resize(static_cast<size_t>(*length));
    auto read = macfs::fd::readAt(memory_.get(), 0, bytes);
    if (!read) return macfs::Failure{read.error()};
    bytes.resize(size_t(*read));
    dirty_ = false;  // a write from here on is a change of its own
  }
  auto stored = store.setResourceForkValue(macfs::Item::byReference(item_), bytes, macfs::LinkMode::Link);
  if (!stored) {
    std::lock_guard lock(mutex_);
    // Marks the image changed again so that a later flush retries, but schedules nothing itself.
    dirty_ = true;
  }
  return stored;
}

void ResourceImage::storeDeferred() {
  {
    std::lock_guard lock(mutex_);
    // Cleared before the flush, so a change made while the store runs can schedule a store of its
    // own.
    storeDue_ = false;
  }
  // A failure stays with the image (still changed): the next change schedules another store,
  // and the close that stores it answers the failure.
  (void)flush(*store_);
}

macfs::Result<std::shared_ptr<ResourceImage>> openResourceImage(
    uint64_t volume, uint64_t inode, const std::function<macfs::Result<std::pair<macfs::ItemRef, Bytes>>()>& load,
    std::shared_ptr<macfs::Store> store) {
  static std::mutex mutex;  // static: guards the process-wide image registry below
  static std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<ResourceImage>> images;
  // Held through the load as well, so two simultaneous first opens cannot create two images of one
  // fork.
  std::lock_guard registryLock(mutex);
  auto& slot = images[{volume, inode}];
  auto image = slot.lock();
  if (!image) {
    auto stored = load();
    if (!stored) return macfs::Failure{stored.error()};
    const uint64_t size = stored->second.size();
    // From here the charge must be given back on each failure; once the image exists, its
    // destructor does that.
    if (!resourceImageBudget().take(size)) return macfs::Failure{kMemFullErr};
    auto memory = macfs::fd::memoryFile();
    auto written = memory ? macfs::fd::writeAt(memory->get(), 0, stored->second) : macfs::Result<uint64_t>(0);
    if (!memory || !written) {
      resourceImageBudget().giveBack(size);
      return macfs::Failure{memory ? written.error() : memory.error()};
    }
    image = std::make_shared<ResourceImage>(stored->first, std::move(memory.value()), size, std::move(store));
    // Filled before the sweep below, which would otherwise erase this slot as expired.
    slot = image;
    // Forget the slots of images no open holds any more.
    std::erase_if(images, [](const auto& entry) { return entry.second.expired(); });
  }
  return image;
}

macfs::Status closeResourceImage(ResourceImage& image, macfs::Store& store) { return image.flush(store); }

// Waits for a read-ahead still running, so none outlives this call. A data fork has nothing to
// store, and its descriptor stays in `fork.fd`.
macfs::Status closeOpenFork(OpenFork& fork, macfs::Store& store) {
  std::lock_guard lock(fork.mutex);
  if (fork.prefetch) {
    fork.prefetch->result.wait();
    fork.prefetch.reset();
  }
  if (!fork.image) return macfs::Done{};
  return closeResourceImage(*fork.image, store);
}

macfs::Status closeOpenFileRef(int fd, const OpenFileRef& ref, macfs::Store& store) {
  auto closed = macfs::fd::close(fd);
  if (!ref.image) return closed;
  // A writable descriptor may have been written without the session's calls (the copy
  // engine writes to it directly): its image is stored as changed.
  if (ref.writable) ref.image->noteWrittenDirectly();
  // The image is stored even when closing the descriptor failed. If both fail, the store's failure
  // is the one returned.
  auto stored = closeResourceImage(*ref.image, store);
  return stored ? closed : stored;
}

}  // namespace ha
