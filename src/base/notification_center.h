#pragma once
// In-process notifications: the process's default centre, by name and sending object.
// Observers run synchronously on the posting thread, in the order they were added, and
// without the centre's lock held, so an observer may add or remove observers (a removed
// one may still see the post that is under way).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ha {

class NotificationCenter {
 public:
  using ObserverId = uint64_t;
  // The notification's name and the object that posted it.
  using Observer = std::function<void(const std::string& name, const void* object)>;

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Made on first use, never destroyed.
  static NotificationCenter& defaultCenter();

  // Hears posts of `name` (every name when empty) by `object` (any object when null).
  ObserverId addObserver(std::string name, const void* object, Observer observer);
  void removeObserver(ObserverId id);
  void post(std::string_view name, const void* object);

 private:
  struct Entry {
    ObserverId id;
    std::string name;
    const void* object;
    std::shared_ptr<const Observer> observer;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  ObserverId nextId_ = 1;
};

}  // namespace ha
