#pragma once
// Memory that resource-fork images may take, all of the agent's together. An image is a
// memory file (its pages count as the system's shared memory, not in the agent's resident
// set), up to 16 MiB per item: each image holds a charge of its size, taken before it grows
// (a load, a write or a size that would go past the budget is refused and allocates nothing)
// and given back as it shrinks and when its last open closes.
#include <cstdint>
#include <mutex>

namespace ha {

class ResourceImageBudget {
 public:
  explicit ResourceImageBudget(uint64_t capacity) : capacity_(capacity) {}

  // `bytes` more, when the budget has them free now; nothing otherwise.
  [[nodiscard]] bool take(uint64_t bytes);
  // `bytes` more whatever the room: memory already held that the budget did not see grow.
  void charge(uint64_t bytes);
  void giveBack(uint64_t bytes);

  uint64_t capacity() const;
  void setCapacity(uint64_t bytes);
  uint64_t inUse() const;

 private:
  mutable std::mutex mutex_;
  uint64_t capacity_;
  uint64_t inUse_ = 0;
};

// One eighth of the machine's physical memory (at least 64 MiB): the default budget.
uint64_t defaultResourceImageBudgetBytes();

// The agent's budget, every session's images together.
ResourceImageBudget& resourceImageBudget();

}  // namespace ha
