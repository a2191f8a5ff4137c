/*
 * Keeps a manager's connection flags and tells registered observers when they change. State
 * changes and table edits happen under one mutex, while observers are called after it is released
 * and receive only a key, so they ask the manager for the current value.
 */
#include "pane/model/volume_file_manager.h"

#include <algorithm>

namespace ha::pane {

bool VolumeFileManager::isConnected() const {
  std::lock_guard l(stateMutex_);
  return connected_;
}

bool VolumeFileManager::connectionInProgress() const {
  std::lock_guard l(stateMutex_);
  return inProgress_;
}

bool VolumeFileManager::securityViolated() const {
  std::lock_guard l(stateMutex_);
  return securityViolated_;
}

VolumeFileManager::ObserverToken VolumeFileManager::addConnectionObserver(Observer observer) {
  auto shared = std::make_shared<const Observer>(std::move(observer));
  ObserverToken token;
  {
    std::lock_guard l(stateMutex_);
    token = nextToken_++;
    observers_.emplace_back(token, shared);
  }
  (*shared)(ConnectionKey::IsConnected);
  (*shared)(ConnectionKey::ConnectionInProgress);
  return token;
}

void VolumeFileManager::removeConnectionObserver(ObserverToken token) {
  std::lock_guard l(stateMutex_);
  std::erase_if(observers_, [&](const auto& o) { return o.first == token; });
}

void VolumeFileManager::setConnectionState(bool connected, bool inProgress) {
  bool connectedChanged, progressChanged;
  {
    std::lock_guard l(stateMutex_);
    connectedChanged = connected_ != connected;
    progressChanged = inProgress_ != inProgress;
    connected_ = connected;
    inProgress_ = inProgress;
  }
  // Both flags are already stored here, so an observer of either key sees the new pair.
  if (progressChanged) notify(ConnectionKey::ConnectionInProgress);
  if (connectedChanged) notify(ConnectionKey::IsConnected);
}

// Calls a snapshot of the table. The shared pointers keep each observer alive during its call, and
// one removed after the snapshot may still be called once.
void VolumeFileManager::notify(ConnectionKey key) {
  std::vector<std::shared_ptr<const Observer>> targets;
  {
    std::lock_guard l(stateMutex_);
    for (const auto& o : observers_) targets.push_back(o.second);
  }
  for (const auto& t : targets) (*t)(key);
}

}  // namespace ha::pane
