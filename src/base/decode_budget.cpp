#include "base/decode_budget.h"

#include <malloc.h>

#include <algorithm>

#include "base/physical_memory.h"

namespace ha {

namespace {
// How often a waiting request asks whether its session is still there.
constexpr auto kGoneCheckPeriod = std::chrono::milliseconds(100);
// A share from this size on hands what its decoding freed back to the system: the agent's
// heaps keep up to 64 MiB of free memory each (main.cpp), one heap per thread, so without it
// sessions that decode in turn would together keep a heap's worth each.
constexpr uint64_t kTrimAfterBytes = uint64_t(16) << 20;
}  // namespace

DecodeBudget::Share& DecodeBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
  }
  return *this;
}

void DecodeBudget::Share::release() {
  if (budget_) budget_->giveBack(bytes_);
  budget_ = nullptr;
}

bool DecodeBudget::Share::grow(uint64_t bytes) {
  if (!budget_ || !budget_->takeNow(bytes)) return false;
  bytes_ += bytes;
  return true;
}

bool DecodeBudget::takeNow(uint64_t bytes) {
  std::lock_guard g(monitor_);
  if (bytes > capacity_ || capacity_ - inUse_ < bytes) return false;
  inUse_ += bytes;
  return true;
}

std::optional<DecodeBudget::Share> DecodeBudget::take(uint64_t bytes, std::chrono::steady_clock::time_point deadline,
                                                      const std::function<bool()>& gone) {
  std::unique_lock l(monitor_);
  for (;;) {
    if (bytes > capacity_) return std::nullopt;
    if (capacity_ - inUse_ >= bytes) {
      inUse_ += bytes;
      return Share(this, bytes);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    freed_.wait_until(l, std::min(deadline, now + kGoneCheckPeriod));
    if (gone) {
      // Asked without the lock: the question may take a system call.
      l.unlock();
      const bool ended = gone();
      l.lock();
      if (ended) return std::nullopt;
    }
  }
}

uint64_t DecodeBudget::capacity() const {
  std::lock_guard g(monitor_);
  return capacity_;
}

void DecodeBudget::setCapacity(uint64_t bytes) {
  {
    std::lock_guard g(monitor_);
    capacity_ = bytes;
  }
  freed_.notify_all();
}

uint64_t DecodeBudget::inUse() const {
  std::lock_guard g(monitor_);
  return inUse_;
}

void DecodeBudget::giveBack(uint64_t bytes) {
  if (bytes >= kTrimAfterBytes) ::malloc_trim(0);  // before the next share may be taken
  {
    std::lock_guard g(monitor_);
    inUse_ -= std::min(inUse_, bytes);
  }
  freed_.notify_all();
}

uint64_t defaultDecodeBudgetBytes() { return eighthOfPhysicalMemory(); }

DecodeBudget& decodeBudget() {
  static DecodeBudget budget(defaultDecodeBudgetBytes());
  return budget;
}

}  // namespace ha
