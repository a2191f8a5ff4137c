// labels: unit concurrency
// Observers added, tested, cleared and removed from several threads at once while the
// watched items change and the pool's thread makes its passes; the manager then ends with
// observers still in place. Run under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/ops/observers.h"
#include "support/temp_dir.h"

using namespace ha;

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
