#include "filemanager/core/deferred_image_stores.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/console_log.h"
#include "filemanager/core/open_forks.h"

namespace ha {
namespace {

class DeferredStores {
 public:
  void add(std::weak_ptr<ResourceImage> image, std::chrono::steady_clock::time_point when) {
    {
      std::lock_guard lock(mutex_);
      due_.emplace(when, std::move(image));
      if (!running_) {
        if (thread_.joinable()) thread_.join();  // it has ended: nothing of it needs the lock
        running_ = true;
        thread_ = std::thread([this] { run(); });
      }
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
  // Ends once nothing is due: an agent that stored one image does not keep a thread for
  // the rest of its life (the next change starts one again).
  void run() {
    setCurrentThreadName("fork stores");
    std::unique_lock lock(mutex_);
    while (!stopping_ && !due_.empty()) {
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
    running_ = false;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<ResourceImage>> due_;
  bool stopping_ = false;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace

void storeResourceImageAt(std::weak_ptr<ResourceImage> image, std::chrono::steady_clock::time_point when) {
  static DeferredStores stores;
  stores.add(std::move(image), when);
}

}  // namespace ha
