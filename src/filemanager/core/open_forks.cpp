#include "filemanager/core/open_forks.h"

#include "filemanager/macfs/fork_descriptors.h"
#include "filemanager/macfs/store.h"

namespace ha {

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

std::shared_ptr<ResourceImage> sharedResourceImage(
    uint64_t volume, uint64_t inode, const std::function<macfs::Result<ResourceImage*>(ResourceImage&)>& load,
    int32_t* error) {
  static std::mutex mutex;
  static std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<ResourceImage>> images;
  std::lock_guard lock(mutex);
  auto& slot = images[{volume, inode}];
  if (auto image = slot.lock()) return image;
  auto image = std::make_shared<ResourceImage>();
  auto loaded = load(*image);
  if (!loaded) {
    *error = loaded.error();
    return nullptr;
  }
  slot = image;
  // Forget the slots of images no open holds any more.
  std::erase_if(images, [](const auto& entry) { return entry.second.expired(); });
  return image;
}

macfs::Status closeOpenFork(OpenFork& fork, macfs::Store& store) {
  std::lock_guard lock(fork.mutex);
  if (fork.prefetch) {
    fork.prefetch->result.wait();
    fork.prefetch.reset();
  }
  if (!fork.image) return macfs::Done{};
  std::lock_guard imageLock(fork.image->mutex);
  if (!fork.image->dirty) return macfs::Done{};
  auto stored = store.setResourceForkValue(macfs::Item::byReference(fork.image->item), fork.image->bytes,
                                           macfs::LinkMode::Link);
  if (stored) fork.image->dirty = false;
  return stored;
}

macfs::Status closeOpenFileRef(int fd, const OpenFileRef& ref, macfs::Store& store) {
  macfs::Status stored = macfs::Done{};
  if (ref.resourceOf && ref.writable) {
    auto size = macfs::fd::size(fd);
    Bytes bytes(size ? size_t(*size) : 0);
    auto read = size ? macfs::fd::readAt(fd, 0, bytes) : macfs::Result<uint64_t>(macfs::Failure{size.error()});
    if (read) {
      bytes.resize(size_t(*read));
      stored = store.setResourceForkValue(macfs::Item::byReference(*ref.resourceOf), bytes, macfs::LinkMode::Link);
    } else {
      stored = macfs::Failure{read.error()};
    }
  }
  auto closed = macfs::fd::close(fd);
  return stored ? closed : stored;
}

}  // namespace ha
