// The aggregation task's content hash of a 1 GiB file, in process through
// ha::tasks::aggregateItems (chunks of 512 KiB chained through SHA-1), next to, in the same
// run and turn about, `sha1sum` of the same file (one SHA-1 over the whole file, no chain).
// The file is written once under $TMPDIR (or /tmp) and read once before, so both sides read
// it from the page cache; it is removed at the end. Counters: MB/s of each side and the
// ratio agent / sha1sum.
//
// A second benchmark copies the same file between two file managers with the streamed copy,
// next to the copy engine's fork copy of it (below, "Streamed copy").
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

#include "filemanager/copy/copy_with_params.h"
#include "filemanager/core/copy_params.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/linux_store.h"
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
// The same file copied, turn about in one run, by the streamed copy (the source manager's
// load task into the save task of a destination manager that streams its file I/O) and by
// the copy engine's fork copy between two ordinary managers (through the copy buffers: the
// kernel's copy is off, as it would share extents instead of copying on some volumes).
// Each copy goes into the file's folder and is removed before the next one.

// A manager that moves its items only through its tasks.
class StreamingManager : public VLFileManager {
 public:
  explicit StreamingManager(std::shared_ptr<ha::macfs::Store> store) : VLFileManager(PassKey{}, std::move(store)) {}
  bool requiresStreamedFileIO() const override { return true; }
};

std::shared_ptr<VLFileManager> connectedWithoutKernelCopy(std::shared_ptr<VLFileManager> fm) {
  fm->connect();
  fm->updateSettings([](VLFileManager::Settings& s) { s.kernelCopy = false; });
  return fm;
}

// One path copy of the file as `name`; the engine's result.
int32_t copyFile(const std::shared_ptr<VLFileManager>& source, const std::shared_ptr<VLFileManager>& destination,
                 const fs::path& folder, const std::string& name) {
  CopyParams params;
  params.options.sourceManager = source;
  params.options.destinationManager = destination;
  const int32_t result = ha::copy::copyObjectAtPath(*source, source->store(), (folder / "file").string(),
                                                    folder.string(), name, params)
                             .value;
  fs::remove(folder / name);
  return result;
}

void StreamedCopy(benchmark::State& state) {
  BenchFile& file = benchFile();
  auto source = connectedWithoutKernelCopy(VLFileManager::create());
  auto forkDestination = connectedWithoutKernelCopy(VLFileManager::create());
  auto streamingDestination =
      connectedWithoutKernelCopy(std::make_shared<StreamingManager>(ha::macfs::linuxStore()));
  double streamedSeconds = 0, forkSeconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (copyFile(source, streamingDestination, file.folder, "streamed") != 0) {
      state.SkipWithError("the streamed copy failed");
      return;
    }
    streamedSeconds += since(start);
    start = Clock::now();
    if (copyFile(source, forkDestination, file.folder, "forks") != 0) {
      state.SkipWithError("the fork copy failed");
      return;
    }
    forkSeconds += since(start);
  }
  const double megabytes = double(kFileSize) * double(state.iterations()) / 1e6;
  state.counters["streamed_MBps"] = megabytes / streamedSeconds;
  state.counters["fork_copy_MBps"] = megabytes / forkSeconds;
  state.counters["streamed_per_fork_copy"] = forkSeconds / streamedSeconds;
}
BENCHMARK(StreamedCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
