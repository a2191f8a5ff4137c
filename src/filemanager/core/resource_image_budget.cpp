/*
 * Counts bytes in use against an adjustable capacity, with one mutex making each check and update
 * a single step.
 */
#include "filemanager/core/resource_image_budget.h"

#include <algorithm>

#include "base/physical_memory.h"

namespace ha {

bool ResourceImageBudget::take(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Usage can exceed capacity after charge() or a lowered capacity, so min() stops the subtraction
  // wrapping: capacity 100 with 120 in use leaves 0 free.
  if (bytes > capacity_ || capacity_ - std::min(capacity_, inUse_) < bytes) return false;
  inUse_ += bytes;
  return true;
}

void ResourceImageBudget::charge(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  inUse_ += bytes;
}

void ResourceImageBudget::giveBack(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Stops at zero: returning 50 with 30 in use leaves 0.
  inUse_ -= std::min(inUse_, bytes);
}

uint64_t ResourceImageBudget::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

void ResourceImageBudget::setCapacity(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  capacity_ = bytes;
}

uint64_t ResourceImageBudget::inUse() const {
  std::lock_guard lock(mutex_);
  return inUse_;
}

uint64_t defaultResourceImageBudgetBytes() { return eighthOfPhysicalMemory(); }

ResourceImageBudget& resourceImageBudget() {
  static ResourceImageBudget budget(defaultResourceImageBudgetBytes());
  return budget;
}

}  // namespace ha
