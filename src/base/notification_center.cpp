/*
 * Keeps a list of observers and hands each post to the matching ones, with one mutex guarding the
 * list and the id counter.
 */
#include "base/notification_center.h"

#include <algorithm>
#include <memory>

namespace ha {

NotificationCenter& NotificationCenter::defaultCenter() {
  static auto* center = new NotificationCenter;
  return *center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(std::string name, const void* object,
                                                               Observer observer) {
  std::lock_guard<std::mutex> g(mutex_);
  ObserverId id = nextId_++;
  entries_.push_back({id, std::move(name), object, std::make_shared<const Observer>(std::move(observer))});
  return id;
}

void NotificationCenter::removeObserver(ObserverId id) {
  std::lock_guard<std::mutex> g(mutex_);
  // An id no longer in the list matches nothing, so a second removal changes nothing.
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

void NotificationCenter::post(std::string_view name, const void* object) {
  // Shared pointers copied under the lock keep each chosen function alive through the calls below,
  // even when an observer removes itself or another meanwhile.
  std::vector<std::shared_ptr<const Observer>> chosen;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (const Entry& e : entries_)
      if ((e.name.empty() || e.name == name) && (!e.object || e.object == object)) chosen.push_back(e.observer);
  }
  const std::string text(name);
  for (const auto& observer : chosen) (*observer)(text, object);
}

}  // namespace ha
