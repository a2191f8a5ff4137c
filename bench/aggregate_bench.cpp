// The aggregation task's content hash of a 1 GiB file, in process through
// ha::tasks::aggregateItems (chunks of 512 KiB chained through SHA-1), next to, in the same
// run and turn about, `sha1sum` of the same file (one SHA-1 over the whole file, no chain).
// The file is written once under $TMPDIR (or /tmp) and read once before, so both sides read
// it from the page cache; it is removed at the end. Counters: MB/s of each side and the
// ratio agent / sha1sum.
//
// The streamed copy of the same file between two file managers, next to the copy engine's
// fork copy of it, belongs in this file as a second benchmark (below, "Streamed copy").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filemanager/core/file_manager.h"
#include "filemanager/tasks/aggregate_task.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = size_t(1) << 20;
constexpr size_t kFileSize = 1024 * kMiB;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A folder holding the 1 GiB file "file", warm in the page cache.
struct BenchFile {
  fs::path folder;
  BenchFile() {
    std::string pattern = (fs::temp_directory_path() / "ha-aggregate-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    std::vector<char> block(4 * kMiB);
    for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + (i >> 12));
    {
      std::ofstream out(folder / "file", std::ios::binary);
      for (size_t done = 0; done < kFileSize; done += block.size())
        out.write(block.data(), std::streamsize(block.size()));
    }
    std::ifstream in(folder / "file", std::ios::binary);
    while (in.read(block.data(), std::streamsize(block.size()))) {
    }
  }
  ~BenchFile() { fs::remove_all(folder); }
  BenchFile(const BenchFile&) = delete;
  BenchFile& operator=(const BenchFile&) = delete;
};

BenchFile& benchFile() {
  static BenchFile f;
  return f;
}

// `sha1sum FILE` with its output thrown away; whether it succeeded.
bool sha1sum(const fs::path& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string path = file.string();
  char* argv[] = {const_cast<char*>("/usr/bin/sha1sum"), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void HashingAggregation(benchmark::State& state) {
  BenchFile& file = benchFile();
  auto fm = VLFileManager::create();
  const ha::tasks::AggregateOptions options{.calculateHash = true};
  double agentSeconds = 0, toolSeconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const auto summary = ha::tasks::aggregateItems(fm, file.folder.string(), {"file"}, options);
    agentSeconds += since(start);
    if (summary.status != VLFileManagerDiscreteTask::kFinished || !summary.hashValue ||
        summary.size != kFileSize) {
      state.SkipWithError("the aggregation failed");
      return;
    }
    start = Clock::now();
    if (!sha1sum(file.folder / "file")) {
      state.SkipWithError("sha1sum failed");
      return;
    }
    toolSeconds += since(start);
  }
  const double megabytes = double(kFileSize) * double(state.iterations()) / 1e6;
  state.counters["agent_MBps"] = megabytes / agentSeconds;
  state.counters["sha1sum_MBps"] = megabytes / toolSeconds;
  state.counters["agent_per_sha1sum"] = toolSeconds / agentSeconds;
}
BENCHMARK(HashingAggregation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- Streamed copy ----
// (To come: the streamed copy of benchFile() between two file managers next to the copy
// engine's fork copy of it, in the same run.)

}  // namespace

BENCHMARK_MAIN();
