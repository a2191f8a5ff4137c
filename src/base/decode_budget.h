#pragma once
// Memory that decoded request payloads may take, all sessions together. A compressed
// request declares what it decodes to; before a byte is decoded, its session takes a share
// of that size, and gives it back when the request is done. So a flood of small requests
// that expand a thousandfold costs at most the budget, not the sum of what each declares.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace ha {

class DecodeBudget {
 public:
  explicit DecodeBudget(uint64_t capacity) : capacity_(capacity) {}

  // A taken share; gives its bytes back when it ends.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
    Share& operator=(Share&& other) noexcept;
    ~Share() { release(); }
    uint64_t bytes() const { return bytes_; }
    // Adds `bytes` to the share when the budget has them free now, without waiting: a
    // decoding that builds more than its share was sized for asks here as it goes.
    bool grow(uint64_t bytes);

   private:
    friend class DecodeBudget;
    Share(DecodeBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    void release();
    DecodeBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  // A share of `bytes`, waiting for other shares to end until `deadline`, or until `gone`
  // answers true (asked a few times a second). Nothing when it does not fit by then, and at
  // once when `bytes` is more than the whole budget.
  std::optional<Share> take(uint64_t bytes, std::chrono::steady_clock::time_point deadline,
                            const std::function<bool()>& gone = {});

  uint64_t capacity() const;
  void setCapacity(uint64_t bytes);
  uint64_t inUse() const;

 private:
  bool takeNow(uint64_t bytes);
  void giveBack(uint64_t bytes);

  mutable std::mutex monitor_;
  std::condition_variable freed_;
  uint64_t capacity_;
  uint64_t inUse_ = 0;
};

// One eighth of the machine's physical memory (at least 64 MiB): the default budget.
uint64_t defaultDecodeBudgetBytes();

// The process's budget, all sessions together.
DecodeBudget& decodeBudget();

}  // namespace ha
