#include "filemanager/core/deferred_image_stores.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "filemanager/core/open_forks.h"

namespace ha {
namespace {

class DeferredStores {
 public:
  void add(std::weak_ptr<ResourceImage> image, std::chrono::steady_clock::time_point when) {
    {
      std::lock_guard lock(mutex_);
      due_.emplace(when, std::move(image));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
  }
  ~DeferredStores() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (due_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto first = due_.begin()->first;
      if (std::chrono::steady_clock::now() < first) {
        wake_.wait_until(lock, first);
        continue;
      }
      auto image = due_.begin()->second.lock();
      due_.erase(due_.begin());
      if (!image) continue;  // every open closed, and the last one stored it
      lock.unlock();
      image->storeDeferred();
      image.reset();  // the last owner may be this thread: the image ends outside the lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<ResourceImage>> due_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

void storeResourceImageAt(std::weak_ptr<ResourceImage> image, std::chrono::steady_clock::time_point when) {
  static DeferredStores stores;
  stores.add(std::move(image), when);
}

}  // namespace ha
