// labels: unit concurrency
#include "agent/tls_key_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net/pkey.h"

using ha::TlsKeyPool;
using namespace std::chrono_literals;

namespace {

// Hands out one real key under a new owner each time (a key of its own, as far as the pool
// can tell), and notes how many makers ran at once and for which strengths.
struct CountingMaker {
  std::shared_ptr<VLNPKey> key = VLNPKey::initWithStrength(2048);
  std::mutex m;
  int running = 0, mostRunning = 0;
  std::map<int, int> made;

  TlsKeyPool::Maker maker() {
    return [this](int strength) -> std::shared_ptr<VLNPKey> {
      {
        std::lock_guard g(m);
        mostRunning = std::max(mostRunning, ++running);
        ++made[strength];
      }
      std::this_thread::sleep_for(2ms);  // room for a second maker, were there one
      std::lock_guard g(m);
      --running;
      return std::shared_ptr<VLNPKey>(key.get(), [keep = key](VLNPKey*) {});
    };
  }
};

auto deadlineIn(std::chrono::seconds s) { return std::chrono::steady_clock::now() + s; }

}  // namespace

TEST(TlsKeyPool, ManyUpgradesShareOneGeneratorAndNoKeyTwice) {
  CountingMaker counting;
  ASSERT_TRUE(counting.key);
  TlsKeyPool pool(1024, 2, counting.maker());

  constexpr int kUpgrades = 40;
  std::vector<std::shared_ptr<VLNPKey>> keys(kUpgrades);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUpgrades; ++i) threads.emplace_back([&, i] { keys[i] = pool.take(1024, deadlineIn(60s)); });
  for (auto& t : threads) t.join();

  std::set<std::shared_ptr<VLNPKey>, std::owner_less<>> distinct;
  for (const auto& k : keys) {
    ASSERT_TRUE(k);
    distinct.insert(k);
  }
  EXPECT_EQ(distinct.size(), size_t(kUpgrades)) << "every upgrade has a key of its own";
  std::lock_guard g(counting.m);
  EXPECT_EQ(counting.mostRunning, 1) << "one generator";
}

TEST(TlsKeyPool, ANewStrengthDropsTheKeysOfTheOldAndAStopEndsTheWaits) {
  CountingMaker counting;
  auto failing = [](int) -> std::shared_ptr<VLNPKey> { return nullptr; };
  {
    TlsKeyPool pool(1024, 2, counting.maker());
    ASSERT_TRUE(pool.take(1024, deadlineIn(60s)));
    ASSERT_TRUE(pool.take(4096, deadlineIn(60s)));
    std::lock_guard g(counting.m);
    EXPECT_GE(counting.made[4096], 1);
  }
  {
    TlsKeyPool pool(1024, 2, failing);
    EXPECT_FALSE(pool.take(1024, deadlineIn(60s))) << "a generator that makes no key gives none";
  }
  {
    // A generator that is slow to deliver: the session's stop ends the upgrade's wait.
    std::atomic<bool> release{false};
    TlsKeyPool pool(1024, 2, [&](int) -> std::shared_ptr<VLNPKey> {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      return nullptr;
    });
    std::atomic<bool> giveUp{false};
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      giveUp = true;
    });
    EXPECT_FALSE(pool.take(1024, deadlineIn(60s), [&] { return giveUp.load(); }));
    stopper.join();
    release = true;
  }
}

TEST(TlsKeyPool, KeysMadeAheadTakeIdleTimeAndAnAwaitedKeyNormalTime) {
  CountingMaker counting;
  std::mutex m;
  std::vector<int> atStart;
  bool boosted = false;
  std::atomic<bool> first{true}, started{false};
  // The first key notes its policy, then waits (a bounded poll) for an upgrade to raise it.
  TlsKeyPool pool(1024, 1, [&](int strength) {
    const int policy = ::sched_getscheduler(0);
    bool raised = false;
    if (first.exchange(false)) {
      started = true;
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (!(raised = ::sched_getscheduler(0) == SCHED_OTHER) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    }
    std::lock_guard g(m);
    atStart.push_back(policy);
    boosted = boosted || raised;
    return counting.maker()(strength);
  });
  // The upgrade comes while the key made ahead is underway.
  for (const auto end = std::chrono::steady_clock::now() + 60s; !started && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(pool.take(1024, deadlineIn(60s)));
  std::lock_guard g(m);
  ASSERT_FALSE(atStart.empty());
  EXPECT_EQ(atStart[0], SCHED_IDLE) << "the key made ahead starts at idle priority";
  if (::geteuid() == 0) {
    EXPECT_TRUE(boosted) << "an upgrade waiting for it raises it to the normal priority";
  }
}
