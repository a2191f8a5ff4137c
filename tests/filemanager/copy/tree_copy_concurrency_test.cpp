// labels: unit concurrency
// Path copies of one manager run side by side: each takes its own pooled buffers, and all
// of them share the one cached collection of their destination folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "filemanager/copy/copy_with_params.h"
#include "filemanager/macfs/store.h"
#include "support/temp_dir.h"

using namespace ha;

namespace {

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ConcurrentPathCopies, CopiesIntoOneFolderFromSeveralThreadsAreEachWhole) {
  test::TempDir dir;
  const std::string source = (dir / "tree").string(), to = (dir / "to").string();
  ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(to.c_str(), 0755), 0);
  for (int i = 0; i < 6; ++i) std::ofstream(source + "/f" + std::to_string(i)) << std::string(20000 + i, char('a' + i));
  auto fm = VLFileManager::create();

  constexpr int kThreads = 4;
  std::vector<int32_t> results(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      CopyParams p{};
      p.options.preserveEAs = 1;
      p.options.bufferSize = 4096;
      p.figures.metadataErrors = std::make_shared<Value>(Value::array());
      results[t] = copy::copyObjectAtPath(*fm, fm->store(), source, to, "copy" + std::to_string(t), p).value;
    });
  for (auto& t : threads) t.join();

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(results[t], 0);
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(contentOf(to + "/copy" + std::to_string(t) + "/f" + std::to_string(i)), std::string(20000 + i, char('a' + i)));
  }
}

}  // namespace
