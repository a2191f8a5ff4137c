// labels: unit concurrency
// Observers added, tested, cleared and removed from several threads at once while the
// watched items change and the pool's thread makes its passes; the manager then ends with
// observers still in place. The registry they are filed in is raced on its own below.
// Run under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "filemanager/core/file_manager.h"
#include "filemanager/core/identified_registry.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/ops/observers.h"
#include "support/temp_dir.h"

using namespace ha;

namespace {

struct Named {
  std::string id;
  const std::string& identifier() const { return id; }
};

}  // namespace

// Four threads race for the last place, round after round: counting and filing in one step
// lets exactly one in. Then a thread empties the registry while the racers take what they
// filed: every item filed leaves exactly once, by whichever got it first.
TEST(IdentifiedRegistryConcurrency, RacersNeverOverfillAndEachItemLeavesOnce) {
  IdentifiedRegistry<Named> registry;
  std::atomic<int> filed{0}, left{0};
  std::vector<std::thread> racers;
  for (int round = 0; round < 2000; ++round) {
    (void)registry.takeAll();
    registry.put(std::make_shared<Named>(Named{"first"}));
    std::latch start(4);
    for (int t = 0; t < 4; ++t)
      racers.emplace_back([&, t] {
        auto item = std::make_shared<Named>(Named{std::to_string(t)});
        start.arrive_and_wait();
        (void)registry.putIfFewerThan(item, 2);
      });
    for (auto& r : racers) r.join();
    racers.clear();
    ASSERT_EQ(registry.size(), 2u) << "round " << round;
  }
  (void)registry.takeAll();

  std::atomic<bool> done{false};
  std::thread emptier([&] {
    while (!done) left += int(registry.takeAll().size());
  });
  for (int t = 0; t < 4; ++t)
    racers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string id = std::to_string(t) + "/" + std::to_string(i);
        registry.put(std::make_shared<Named>(Named{id}));
        ++filed;
        if (registry.take(id)) ++left;
      }
    });
  for (auto& r : racers) r.join();
  done = true;
  emptier.join();
  EXPECT_EQ(left + int(registry.takeAll().size()), filed);
}

TEST(ObserversConcurrency, AddTestClearAndRemoveFromManyThreads) {
  test::TempDir dir;
  std::vector<std::string> paths;
  for (const char* name : {"a", "b", "tree"}) paths.push_back((dir / name).string());
  std::ofstream(paths[0]) << "x";
  std::ofstream(paths[1]) << "x";
  std::filesystem::create_directories(dir / "tree/sub");
  auto store = macfs::linuxStore();
  auto fm = VLFileManager::create(store);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      std::ofstream(paths[i % 2], std::ios::app) << "y";
      std::ofstream(dir / "tree/sub" / std::to_string(i % 7)) << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        const auto& path = paths[size_t(i + t) % paths.size()];
        auto id = ops::addFileSystemObserverForPathDeep(*fm, *store, path, (i + t) % 2).value.identifier;
        if (!id) continue;  // twenty at once already
        // The answers do not matter here: the races between the calls do.
        (void)ops::testFileSystemObserverChanges(*fm, *store, id);
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
        (void)ops::clearFileSystemObserverChanges(*fm, *store, id);
        if (i % 3) (void)ops::removeFileSystemObserver(*fm, *store, id);
      }
    });
  for (auto& c : clients) c.join();
  done = true;
  writer.join();
  EXPECT_LE(fm->fileSystemObservers().size(), ops::kMaxObserversPerManager);
  fm.reset();  // ends with its observers in place
}
