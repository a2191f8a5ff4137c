#pragma once
// "kVLF_FSO_Change": each change an observer records is announced to in-process listeners
// on the main run loop, asynchronously, with the observer as its object. Nothing is posted
// while no listener is registered.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

class VLFFileSystemObserver;

namespace ha {

inline constexpr std::string_view kVLF_FSO_Change = "kVLF_FSO_Change";

using ObserverChangeListener = std::function<void(const std::shared_ptr<VLFFileSystemObserver>&)>;
// Thread-safe. A removed listener is not called again once removal returned, except by a
// call already running.
uint64_t addObserverChangeListener(ObserverChangeListener listener);
void removeObserverChangeListener(uint64_t id);
// Posts the announcement of `observer` to the main run loop.
void postObserverChange(const std::shared_ptr<VLFFileSystemObserver>& observer);

}  // namespace ha
