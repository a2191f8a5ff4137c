/*
 * Gives each newly remembered item the next sequence number, from which both its ring position and
 * its slot are computed by modulo. A new item passes through remember in a fixed order: evict if
 * full, fill the ring place, grow the index if needed, then index it. The public methods take the
 * mutex, and the private helpers rely on it being held.
 */
#include "filemanager/macfs/reference_registry.h"

#include <algorithm>

namespace ha::macfs {
namespace {

// Slots run from 1 to 2^32 - 1 and then start at 1 again.
constexpr uint64_t kSlotPeriod = 0xFFFFFFFFull;

uint32_t hashOf(uint64_t volume, uint64_t inode) {
  uint64_t h = volume * 0x9E3779B97F4A7C15ull ^ inode;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return uint32_t(h);
}

}  // namespace

ReferenceRegistry::ReferenceRegistry(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)), index_(64) {}

// Linear probing ends only because the index always keeps empty places.
size_t ReferenceRegistry::indexPlace(uint64_t volume, uint64_t inode, uint32_t hash) const {
  const size_t mask = index_.size() - 1;
  for (size_t place = hash & mask;; place = (place + 1) & mask) {
    const Place& p = index_[place];
    if (p.position == kEmpty) return place;
    if (p.hash != hash) continue;
    const Entry& e = ring_[p.position];
    if (e.volume == volume && e.inode == inode) return place;
  }
}

uint32_t ReferenceRegistry::slotOf(uint64_t sequence) const { return uint32_t(sequence % kSlotPeriod + 1); }

void ReferenceRegistry::growIndex() {
  index_.assign(2 * index_.size(), Place{});
  for (uint64_t sequence = oldest_; sequence < next_; ++sequence) {
    const auto position = uint32_t(sequence % capacity_);
    const Entry& e = ring_[position];
    const uint32_t hash = hashOf(e.volume, e.inode);
    index_[indexPlace(e.volume, e.inode, hash)] = Place{position, hash};
  }
}

void ReferenceRegistry::forgetOldest() {
  const Entry& old = ring_[oldest_ % capacity_];
  size_t hole = indexPlace(old.volume, old.inode, hashOf(old.volume, old.inode));
  ++oldest_;
  // Moves back the places after the hole that their probe from home would no longer reach.
  const size_t mask = index_.size() - 1;
  // An entry stays if its home lies cyclically after the hole and up to its place. With 64 places,
  // hole 62 and place 1, home 63 stays but home 62 moves back.
  for (size_t place = (hole + 1) & mask; index_[place].position != kEmpty; place = (place + 1) & mask) {
    const size_t home = index_[place].hash & mask;
    const bool reachesPastHole = hole <= place ? (home <= hole || home > place) : (home <= hole && home > place);
    if (reachesPastHole) {
      index_[hole] = index_[place];
      hole = place;
    }
  }
  index_[hole] = Place{};
}

uint32_t ReferenceRegistry::remember(uint64_t volume, uint64_t inode, const std::string& path) {
  std::lock_guard lock(mutex_);
  const uint32_t hash = hashOf(volume, inode);
  if (const Place& known = index_[indexPlace(volume, inode, hash)]; known.position != kEmpty) {
    ring_[known.position].path = path;
    // Recovers the newest sequence at this position: with capacity 4, next_ 10 and position 3, it
    // is 9 - 6 % 4 = 7, so slot 8. The item keeps its age; only the path is refreshed.
    const uint64_t sequence = next_ - 1 - (next_ - 1 - known.position) % capacity_;
    return slotOf(sequence);
  }
  // Must precede the ring write, since unindexing reads the old entry, whose position the new one
  // takes over.
  if (next_ - oldest_ == capacity_) forgetOldest();
  const uint64_t sequence = next_++;
  const auto position = uint32_t(sequence % capacity_);
  if (position == ring_.size()) ring_.emplace_back();  // filling up: nothing forgotten yet
  Entry& e = ring_[position];
  e.volume = volume;
  e.inode = inode;
  e.path.assign(path);
  // The 33rd entry doubles the initial 64 places. The ring is already filled here because
  // growIndex reads it.
  if (2 * (next_ - oldest_) > index_.size()) growIndex();
  index_[indexPlace(volume, inode, hash)] = Place{position, hash};
  return slotOf(sequence);
}

std::optional<ReferenceRegistry::Entry> ReferenceRegistry::find(uint32_t slot) const {
  std::lock_guard lock(mutex_);
  if (slot == 0 || oldest_ == next_) return std::nullopt;
  // The first sequence from oldest_ on that has this slot. With oldest_ 6 and next_ 10, slot 8
  // gives 7, while slot 3 lands far past next_ and is refused.
  const uint64_t sequence = oldest_ + (uint64_t(slot - 1) + kSlotPeriod - oldest_ % kSlotPeriod) % kSlotPeriod;
  if (sequence >= next_) return std::nullopt;
  return ring_[sequence % capacity_];
}

std::optional<std::string> ReferenceRegistry::lastPath(uint64_t volume, uint64_t inode) const {
  std::lock_guard lock(mutex_);
  const Place& known = index_[indexPlace(volume, inode, hashOf(volume, inode))];
  if (known.position == kEmpty) return std::nullopt;
  return ring_[known.position].path;
}

}  // namespace ha::macfs
