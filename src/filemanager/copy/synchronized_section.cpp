#include "filemanager/copy/synchronized_section.h"

#include <map>

namespace ha::copy {
namespace {

// The locks of the objects some section holds or waits for, with the number of those
// sections; an entry goes when its last section ends.
struct Entry {
  std::shared_ptr<std::recursive_mutex> mutex = std::make_shared<std::recursive_mutex>();
  size_t users = 0;
};
std::mutex tableMutex;
std::map<const void*, Entry>& table() {
  static auto* t = new std::map<const void*, Entry>;
  return *t;
}

}  // namespace

SynchronizedSection::SynchronizedSection(const void* object) : object_(object) {
  if (!object_) return;
  {
    std::lock_guard lock(tableMutex);
    Entry& e = table()[object_];
    ++e.users;
    mutex_ = e.mutex;
  }
  mutex_->lock();
}

SynchronizedSection::~SynchronizedSection() {
  if (!object_) return;
  mutex_->unlock();
  std::lock_guard lock(tableMutex);
  auto it = table().find(object_);
  if (it != table().end() && --it->second.users == 0) table().erase(it);
}

}  // namespace ha::copy
