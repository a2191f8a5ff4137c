// labels: unit concurrency
// The probes of the list of local volumes: askers of one volume share its running probe; a
// probe that timed out is never started again while it runs; at most eight hang at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "filemanager/ops/local_volumes.h"

using namespace ha::ops;

namespace {

TEST(LocalVolumeProbes, AHangingProbeIsJoinedNeverRepeatedAndAtMostEightHang) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> started{0};
  LocalVolumeProbes probes(
      [&](const std::string&) {
        ++started;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        return 0;
      },
      8);
  // Two askers of one volume at once share one probe.
  std::thread other([&] { EXPECT_EQ(probes.probe("/v0", 2.0), LocalVolumeProbes::Answer::TimedOut); });
  while (started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(probes.probe("/v0", 0.3), LocalVolumeProbes::Answer::TimedOut);
  other.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(probes.probe("/v0", 0.3), LocalVolumeProbes::Answer::LeftOut) << "its probe still runs";
  for (int i = 1; i < 8; ++i) EXPECT_EQ(probes.probe("/v" + std::to_string(i), 0.01), LocalVolumeProbes::Answer::TimedOut);
  EXPECT_EQ(probes.hangingCount(), 8u);
  EXPECT_EQ(probes.probe("/v8", 10), LocalVolumeProbes::Answer::LeftOut) << "eight hang already";
  EXPECT_EQ(started.load(), 8);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  for (int i = 0; i < 500 && probes.hangingCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(probes.hangingCount(), 0u);
  EXPECT_EQ(probes.probe("/v0", 10), LocalVolumeProbes::Answer::Passed) << "probed again once the hang ended";
}

}  // namespace
