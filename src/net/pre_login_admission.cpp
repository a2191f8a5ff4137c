/*
 * Hands out places to connections before login and takes them back, with the shared state under
 * one mutex. admit tests the source's own limit first and the total second; when the total is
 * reached, another connection loses its place and the new one is let in. A place goes back through
 * Ticket::release and free, or through evictOne, and both ways end in take. places_ and perSource_
 * change together, so the counts add up to the number of places and no source stays listed at
 * zero.
 */
#include "net/pre_login_admission.h"

#include "base/console_log.h"

namespace ha {

void PreLoginAdmission::Ticket::release() {
  // The destructor calls this again after an explicit release, and the flag makes that second call
  // do nothing.
  if (released_) return;
  released_ = true;
  if (auto owner = owner_.lock()) owner->free(id_);
}

std::shared_ptr<PreLoginAdmission> PreLoginAdmission::create(PreLoginLimits limits) {
  return std::shared_ptr<PreLoginAdmission>(new PreLoginAdmission(limits));
}

std::unique_ptr<PreLoginAdmission::Ticket> PreLoginAdmission::admit(const std::string& source,
                                                                    std::function<void()> onEvicted) {
  // Declared outside the locked block because the callback must run after unlocking: if it
  // releases the evicted ticket, free locks mutex_ again.
  std::function<void()> endEvicted;
  std::unique_ptr<Ticket> ticket;
  {
    MutexLock g(mutex_);
    const auto fromSource = perSource_.find(source);
    const bool sourceFull = fromSource != perSource_.end() ? fromSource->second >= limits_.perSource
                                                           : limits_.perSource == 0;
    // A total of zero has to be refused here, since evictOne needs at least one place to choose
    // from.
    if (sourceFull || limits_.total == 0) {
      if (const uint64_t count = refusals_.note())
        logError("Closed %llu connection(s) beyond the limit of %u per source before login; the latest from %s.",
                 static_cast<unsigned long long>(count), limits_.perSource, source.c_str());
      return nullptr;
    }
    if (places_.size() >= limits_.total) endEvicted = evictOne(source);
    const uint64_t id = nextId_++;
    auto evicted = std::make_shared<std::atomic<bool>>(false);
    places_.emplace(id, Place{source, evicted, std::move(onEvicted)});
    ++perSource_[source];
    std::optional<std::chrono::steady_clock::time_point> expiresAt;
    if (limits_.lifetime > std::chrono::steady_clock::duration::zero())
      expiresAt = std::chrono::steady_clock::now() + limits_.lifetime;
    ticket = std::make_unique<Ticket>(weak_from_this(), id, source, expiresAt, std::move(evicted));
  }
  if (endEvicted) endEvicted();
  return ticket;
}

// With every place taken. The oldest place of the source holding the most:
// a client from a fresh address, holding one place, loses it last.
std::function<void()> PreLoginAdmission::evictOne(const std::string& newcomer) {
  // If A holds places 1 and 4 and B holds 2, 3 and 5, most is 3 and the victim is 2. The search
  // ends because the highest count belongs to a source that has a place.
  uint32_t most = 0;
  for (const auto& [source, count] : perSource_) most = std::max(most, count);
  auto victim = places_.begin();
  while (perSource_.find(victim->second.source)->second != most) ++victim;
  if (const uint64_t count = evictions_.note())
    logError("Ended %llu connection(s) that had not logged in to make room for newer ones (%u places in all); "
             "the latest from %s, for one from %s.",
             static_cast<unsigned long long>(count), limits_.total, victim->second.source.c_str(), newcomer.c_str());
  victim->second.evicted->store(true);
  // Moved out first, because take destroys the Place.
  std::function<void()> onEvicted = std::move(victim->second.onEvicted);
  take(victim);
  return onEvicted;
}

void PreLoginAdmission::take(std::map<uint64_t, Place>::iterator place) {
  auto fromSource = perSource_.find(place->second.source);
  if (fromSource != perSource_.end() && --fromSource->second == 0) perSource_.erase(fromSource);
  places_.erase(place);
}

void PreLoginAdmission::free(uint64_t id) {
  MutexLock g(mutex_);
  if (auto place = places_.find(id); place != places_.end()) take(place);  // gone when evicted
}

uint32_t PreLoginAdmission::admitted() const {
  MutexLock g(mutex_);
  return uint32_t(places_.size());
}

uint32_t PreLoginAdmission::admittedFrom(const std::string& source) const {
  MutexLock g(mutex_);
  auto it = perSource_.find(source);
  return it == perSource_.end() ? 0 : it->second;
}

uint64_t PreLoginAdmission::refused() const {
  MutexLock g(mutex_);
  return refusals_.total();
}

uint64_t PreLoginAdmission::evicted() const {
  MutexLock g(mutex_);
  return evictions_.total();
}

}  // namespace ha
