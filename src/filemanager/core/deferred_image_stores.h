#pragma once
// Stores of changed resource images, made by one thread of the agent a short while after the
// change, so that what a client wrote (and was told was written) reaches the fork store
// within that while even if the agent is killed before any open of the fork closes. A store
// writes the whole image: one per write would make a fork written in small blocks cost its
// size again at every block.
#include <chrono>
#include <memory>

namespace ha {

class ResourceImage;

// How long after its first unstored change an image is stored (the README says it).
inline constexpr auto kResourceImageStoreDelay = std::chrono::milliseconds(500);

// Has `image` stored at `when`, unless no open holds it by then.
void storeResourceImageAt(std::weak_ptr<ResourceImage> image, std::chrono::steady_clock::time_point when);

}  // namespace ha
