// Copies with copy parameters (1175, by path, synchronous) over TCP against the agent
// binary on one loop-mounted ext4 volume, next to the system's cp in the same run, the
// caches dropped before every copy:
//   Copy1175/0/k, CpA/0             10,000 files of 1 to 64 KiB (100 folders of 100), cp -a
//   Copy1175/1/k, CpReflinkNever/1  one 1 GiB file, cp --reflink=never
//   Copy1175/2/k, CpSparseAlways/2  one 4 GiB sparse file, 16 MiB of data at each of four
//                                   places, cp --sparse=always (bytes/s of its size)
// k = 1: the agent moves data within the volume by the kernel's copy; k = 0: the same agent
// with the tunable "Kernel_Copy" off copies through its buffers. The agent keeps ACLs,
// attributes and comments ("E", "M", "7"), as a client's copy does. Each copy is removed
// outside the timing. COPY_BENCH_BIG_MIB and COPY_BENCH_FILES make the items smaller for a
// quick run. Needs root (loop volume; the agents run in a private network namespace).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "agent/agent_session_fixture.h"
#include "support/loop_volume.h"
#include "support/network_namespace.h"

namespace {

namespace fs = std::filesystem;

uint64_t fromEnvironment(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}
const uint64_t kBigBytes = fromEnvironment("COPY_BENCH_BIG_MIB", 1024) << 20;
const int kFiles = int(fromEnvironment("COPY_BENCH_FILES", 10000));
constexpr uint64_t kSparseBytes = uint64_t(4) << 30, kSparseData = uint64_t(16) << 20;
constexpr int kFilesPerFolder = 100;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

void dropCaches() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3";
}

// The volume with "tree" and "big", made once; the tree's total size is kept.
struct Items {
  ha::test::LoopVolume ext4{"ext4", kBigBytes * 3 + (uint64_t(kFiles) << 17) + (uint64_t(512) << 20)};
  uint64_t treeBytes = 0;
  Items() {
    if (!ext4.ready()) return;
    std::mt19937 random(37);
    std::vector<char> block(64 << 10);
    for (auto& c : block) c = char(random());
    for (int i = 0; i < kFiles; ++i) {
      const fs::path folder = ext4 / "tree" / ("folder" + std::to_string(i / kFilesPerFolder));
      if (i % kFilesPerFolder == 0) fs::create_directories(folder);
      const size_t size = 1024 + random() % (63 << 10);
      std::ofstream(folder / ("file" + std::to_string(i))).write(block.data(), std::streamsize(size));
      treeBytes += size;
    }
    run("head -c " + std::to_string(kBigBytes) + " /dev/urandom > '" + (ext4 / "big").string() + "'");
    const std::string sparse = (ext4 / "sparse").string();
    for (uint64_t at : {uint64_t(0), kSparseBytes / 3, kSparseBytes / 3 * 2, kSparseBytes - kSparseData})
      run("head -c " + std::to_string(kSparseData) + " /dev/urandom | dd of='" + sparse + "' bs=1M seek=" +
          std::to_string(at >> 20) + " conv=notrunc status=none");
  }
  std::string source(int64_t which) const { return (ext4 / (which == 2 ? "sparse" : which ? "big" : "tree")).string(); }
  uint64_t bytes(int64_t which) const { return which == 2 ? kSparseBytes : which ? kBigBytes : treeBytes; }
};

Items& items() {
  static Items i;
  return i;
}

// Two agents: with the kernel's copy (the shipped setting) and without it. Each root is made
// just before its agent starts: a root is the process's system root while it is written.
struct Agents {
  std::optional<ha::test::RunningAgent> withKernelCopy, withoutKernelCopy;
  bool ready = false;
  Agents() {
    ha::test::enterPrivateNetworkNamespace();
    withKernelCopy.emplace();
    ready = withKernelCopy->start();
    withoutKernelCopy.emplace();
    withoutKernelCopy->root.setTunables({{"Kernel_Copy", ha::Value::boolean(false)}});
    ready = ready && withoutKernelCopy->start();
  }
};

Agents& agents() {
  static Agents a;
  return a;
}

void report(benchmark::State& state, int64_t which) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(items().bytes(which)));
}

void Copy1175(benchmark::State& state) {
  const int64_t which = state.range(0);
  if (::geteuid() != 0 || !items().ext4.ready() || !agents().ready) return state.SkipWithError("needs root");
  auto& agent = state.range(1) ? *agents().withKernelCopy : *agents().withoutKernelCopy;
  ha::test::ProtocolClient client;
  if (!ha::test::logIn(client, agent.port())) return state.SkipWithError("no login");
  const std::string from = items().source(which), folder = items().ext4.mountPoint().string();
  const ha::Value options = ha::Value::dictionary(
      {{"E", ha::Value::boolean(true)}, {"M", ha::Value::boolean(true)}, {"7", ha::Value::boolean(true)}});
  for (auto _ : state) {
    state.PauseTiming();
    dropCaches();
    state.ResumeTiming();
    ha::Value::Dictionary args{{"0", ha::Value(from)}, {"1", ha::Value(folder)}, {"2", ha::Value("copy")}, {"3", options}};
    auto reply = client.call(ha::test::agentRequest(ha::FourCC(1175), ha::Value::dictionary(args)), 1800);
    const ha::Value* result = reply && reply->value ? reply->value->find("8") : nullptr;
    if (!result || result->intValue() != 0) state.SkipWithError("the copy failed");
    state.PauseTiming();
    fs::remove_all(folder + "/copy");
    state.ResumeTiming();
  }
  report(state, which);
}
BENCHMARK(Copy1175)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({2, 1})
    ->Args({2, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

void systemCopy(benchmark::State& state, const std::string& tool) {
  const int64_t which = state.range(0);
  if (::geteuid() != 0 || !items().ext4.ready()) return state.SkipWithError("needs root");
  const std::string from = items().source(which), to = items().ext4.mountPoint().string() + "/cp-copy";
  for (auto _ : state) {
    state.PauseTiming();
    dropCaches();
    state.ResumeTiming();
    run(tool + " '" + from + "' '" + to + "'");
    state.PauseTiming();
    fs::remove_all(to);
    state.ResumeTiming();
  }
  report(state, which);
}
void CpA(benchmark::State& state) { systemCopy(state, "cp -a"); }
void CpReflinkNever(benchmark::State& state) { systemCopy(state, "cp --reflink=never"); }
BENCHMARK(CpA)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
void CpSparseAlways(benchmark::State& state) { systemCopy(state, "cp --sparse=always"); }
BENCHMARK(CpReflinkNever)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(CpSparseAlways)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
BENCHMARK_MAIN();
