#include "net/pre_login_admission.h"

#include "base/console_log.h"

namespace ha {

void PreLoginAdmission::Ticket::release() {
  if (released_) return;
  released_ = true;
  if (auto owner = owner_.lock()) owner->free(source_);
}

std::shared_ptr<PreLoginAdmission> PreLoginAdmission::create(PreLoginLimits limits) {
  return std::shared_ptr<PreLoginAdmission>(new PreLoginAdmission(limits));
}

std::unique_ptr<PreLoginAdmission::Ticket> PreLoginAdmission::admit(const std::string& source) {
  std::lock_guard g(mutex_);
  if (total_ >= limits_.total) {
    noteRefusal(source, "in all");
    return nullptr;
  }
  uint32_t& fromSource = perSource_[source];
  if (fromSource >= limits_.perSource) {
    noteRefusal(source, "per source");
    return nullptr;
  }
  ++fromSource;
  ++total_;
  std::optional<std::chrono::steady_clock::time_point> expiresAt;
  if (limits_.lifetime > std::chrono::steady_clock::duration::zero())
    expiresAt = std::chrono::steady_clock::now() + limits_.lifetime;
  return std::make_unique<Ticket>(weak_from_this(), source, expiresAt);
}

void PreLoginAdmission::free(const std::string& source) {
  std::lock_guard g(mutex_);
  auto it = perSource_.find(source);
  if (it == perSource_.end()) return;
  if (--it->second == 0) perSource_.erase(it);
  --total_;
}

// Under mutex_. One line per interval, so that a flood cannot fill the log.
void PreLoginAdmission::noteRefusal(const std::string& source, const char* limit) {
  ++refused_;
  ++refusedSinceLog_;
  const auto now = std::chrono::steady_clock::now();
  if (lastLog_ && now - *lastLog_ < limits_.logInterval) return;
  logError("Closed %llu connection(s) beyond the limits before login (%u per source, %u in all); the latest from %s, "
           "over the limit %s.",
           static_cast<unsigned long long>(refusedSinceLog_), limits_.perSource, limits_.total,
           source.c_str(), limit);
  refusedSinceLog_ = 0;
  lastLog_ = now;
}

uint32_t PreLoginAdmission::admitted() const {
  std::lock_guard g(mutex_);
  return total_;
}

uint32_t PreLoginAdmission::admittedFrom(const std::string& source) const {
  std::lock_guard g(mutex_);
  auto it = perSource_.find(source);
  return it == perSource_.end() ? 0 : it->second;
}

uint64_t PreLoginAdmission::refused() const {
  std::lock_guard g(mutex_);
  return refused_;
}

}  // namespace ha
