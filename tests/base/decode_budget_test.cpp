// labels: unit concurrency
// The decoding budget shared by all sessions: shares that fit are taken at once, one that
// does not waits for others to end (or for its deadline, or for its session to end), and one
// larger than the whole budget is refused at once.
#include "base/decode_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace {

using ha::DecodeBudget;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = uint64_t(1) << 20;

Clock::time_point in(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

TEST(DecodeBudget, SharesThatFitAreTakenAndGivenBack) {
  DecodeBudget budget(10 * kMiB);
  auto a = budget.take(6 * kMiB, Clock::now());
  auto b = budget.take(4 * kMiB, Clock::now());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(budget.inUse(), 10 * kMiB);
  EXPECT_FALSE(budget.take(1, Clock::now())) << "a full budget refuses at its deadline";
  a.reset();
  EXPECT_EQ(budget.inUse(), 4 * kMiB);
  DecodeBudget::Share moved = std::move(*b);
  b.reset();
  EXPECT_EQ(budget.inUse(), 4 * kMiB) << "a moved share is given back once, by its new owner";
  EXPECT_FALSE(budget.take(11 * kMiB, in(60))) << "more than the whole budget is refused at once";
}

TEST(DecodeBudget, AShareGrowsWhileTheBudgetHasRoomAndGivesBackAll) {
  DecodeBudget budget(10 * kMiB);
  auto a = budget.take(4 * kMiB, Clock::now());
  auto b = budget.take(2 * kMiB, Clock::now());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->grow(3 * kMiB));
  EXPECT_EQ(a->bytes(), 7 * kMiB);
  EXPECT_FALSE(a->grow(2 * kMiB)) << "no more than is free, and at once";
  EXPECT_EQ(budget.inUse(), 9 * kMiB);
  a.reset();
  EXPECT_EQ(budget.inUse(), 2 * kMiB) << "what it grew by is given back with it";
}

TEST(DecodeBudget, AShareThatDoesNotFitWaitsUntilAnotherEnds) {
  DecodeBudget budget(10 * kMiB);
  auto held = budget.take(8 * kMiB, Clock::now());
  ASSERT_TRUE(held);
  std::atomic<bool> took{false};
  std::thread waiter([&] {
    auto share = budget.take(5 * kMiB, in(60));
    took = share.has_value();
  });
  held.reset();
  waiter.join();
  EXPECT_TRUE(took);
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST(DecodeBudget, AWaitEndsWhenItsSessionIsGone) {
  DecodeBudget budget(10 * kMiB);
  auto held = budget.take(8 * kMiB, Clock::now());
  std::atomic<bool> gone{false};
  std::optional<DecodeBudget::Share> share;
  std::thread waiter([&] { share = budget.take(5 * kMiB, in(600), [&] { return gone.load(); }); });
  gone = true;
  waiter.join();  // long before the deadline
  EXPECT_FALSE(share);
  EXPECT_EQ(budget.inUse(), 8 * kMiB);
}

}  // namespace
