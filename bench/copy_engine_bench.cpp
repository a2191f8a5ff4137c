// Copies with copy parameters (1175, by path, synchronous) over TCP against the agent
// binary, next to the system's cp in the same run, on loop-mounted ext4, xfs and btrfs
// volumes:
//   CopyVsCp/<volume>/<item>/<cold>
//     volume 0 ext4, 1 xfs, 2 btrfs
//     item   0  10,000 files of 1 to 64 KiB (100 folders of 100), next to cp -a
//            1  one 1 GiB file, next to cp -a; on btrfs next to cp --reflink=always -a
//               (side "cp_reflink"), a copy that shares the source's extents
//            2  one 4 GiB sparse file, 16 MiB of data at each of four places, next to
//               cp -a --sparse=always (MB/s of its size; on ext4 only, caches dropped)
//            3  a deep, narrow tree: 150 folders one inside the other, each with 10 files of
//               1 to 8 KiB, next to cp -a (on ext4 and xfs)
//     cold   1  caches dropped before every copy; 0 the sources read before, left warm
//            (caches are dropped for the whole machine: a warm case run at the same time
//            as a cold one, by another bench, no longer reads from memory)
// cp from coreutils 9 on shares extents by default (--reflink=auto) where the file system
// can: its cp -a on btrfs, and on xfs (made with reflink=1, mkfs.xfs's default), is a
// reflink copy too; on ext4 it copies in the kernel (copy_file_range). cp's time includes
// its start (a shell and cp), most of the time a reflink of the large file takes.
// Sides, each copying the item once per iteration in an order rotated by one from one
// iteration to the next: "agent" (the shipped agent, moving data within a volume by the
// kernel's copy), "cp", and with COPY_BENCH_BUFFERED=1 also "buffered" (a second agent with
// the tunable "Kernel_Copy" off, copying through its buffers). The agent keeps ACLs,
// attributes and comments ("E", "M", "7"), as a client's copy does and as cp -a does.
// With COPY_BENCH_PEER_AGENT, the path of another agent binary (an older build, say), also
// "peer": that binary, set up as the shipped agent is, so that two builds are compared in
// the same run and order.
// Each side first makes one copy that is not counted. Writeback of the previous copy, the
// look at each copy's extents and its removal happen outside the timing.
// Counters: each side's median MB/s with its lowest and highest (…_min, …_max); each agent
// side's speed over cp's, from the median times (…/cp or …/cp_reflink, below 1 is slower
// than cp), with the lowest and highest of the runs' own ratios (…_min, …_max: each run's cp
// time over the side's); and the share of the source's data that each side's copy holds in
// extents shared with it (…_shared, the least of the runs: 1 for a whole reflink copy, 0 for
// a copy of the data).
// COPY_BENCH_RUNS (5), COPY_BENCH_BIG_MIB (1024) and COPY_BENCH_FILES (10000) change the
// runs and the items. COPY_BENCH_LAUNCHER, a command line split at spaces, starts the
// shipped agent under it (e.g. "/usr/bin/strace -f -c -o /tmp/agent.strace" to count its
// system calls; the program is not looked up in PATH). Needs root (loop volumes; the agents
// run in a private network namespace).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent_session_fixture.h"
#include "support/file_extents.h"
#include "support/loop_volume.h"
#include "support/network_namespace.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

uint64_t fromEnvironment(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}
const uint64_t kBigBytes = fromEnvironment("COPY_BENCH_BIG_MIB", 1024) << 20;
const int kFiles = int(fromEnvironment("COPY_BENCH_FILES", 10000));
const int kRuns = int(fromEnvironment("COPY_BENCH_RUNS", 5));
const bool kBuffered = fromEnvironment("COPY_BENCH_BUFFERED", 0) != 0;
const char* const kPeerAgent = std::getenv("COPY_BENCH_PEER_AGENT");
constexpr uint64_t kSparseBytes = uint64_t(4) << 30, kSparseData = uint64_t(16) << 20;
constexpr int kFilesPerFolder = 100;
constexpr int kDeepLevels = 150, kDeepFiles = 10;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

void dropCaches() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3";
}

// One volume with "tree", "big", "sparse" and "deep", made on first use; the trees' sizes are kept.
struct Items {
  ha::test::LoopVolume volume;
  uint64_t treeBytes = 0, deepBytes = 0;
  explicit Items(const std::string& type)
      : volume(type, kBigBytes * 4 + kSparseData * 8 + (uint64_t(kFiles) << 18) + (uint64_t(768) << 20)) {
    if (!volume.ready()) return;
    std::mt19937 random(37);
    std::vector<char> block(64 << 10);
    for (auto& c : block) c = char(random());
    for (int i = 0; i < kFiles; ++i) {
      const fs::path folder = volume / "tree" / ("folder" + std::to_string(i / kFilesPerFolder));
      if (i % kFilesPerFolder == 0) fs::create_directories(folder);
      const size_t size = 1024 + random() % (63 << 10);
      std::ofstream(folder / ("file" + std::to_string(i))).write(block.data(), std::streamsize(size));
      treeBytes += size;
    }
    fs::path level = volume / "deep";
    for (int depth = 0; depth < kDeepLevels; ++depth, level /= "d") {
      fs::create_directories(level);
      for (int i = 0; i < kDeepFiles; ++i) {
        const size_t size = 1024 + random() % (7 << 10);
        std::ofstream(level / ("file" + std::to_string(i))).write(block.data(), std::streamsize(size));
        deepBytes += size;
      }
    }
    run("head -c " + std::to_string(kBigBytes) + " /dev/urandom > '" + (volume / "big").string() + "'");
    const std::string sparse = (volume / "sparse").string();
    for (uint64_t at : {uint64_t(0), kSparseBytes / 3, kSparseBytes / 3 * 2, kSparseBytes - kSparseData})
      run("head -c " + std::to_string(kSparseData) + " /dev/urandom | dd of='" + sparse + "' bs=1M seek=" +
          std::to_string(at >> 20) + " conv=notrunc status=none");
    ::sync();
  }
  std::string source(int64_t which) const {
    static const char* const kNames[] = {"tree", "big", "sparse", "deep"};
    return (volume / kNames[which]).string();
  }
  uint64_t bytes(int64_t which) const {
    const uint64_t sizes[] = {treeBytes, kBigBytes, kSparseBytes, deepBytes};
    return sizes[which];
  }
};

Items& items(int64_t volume) {
  static const char* const kTypes[] = {"ext4", "xfs", "btrfs"};
  static std::unique_ptr<Items> made[std::size(kTypes)];
  if (!made[volume]) made[volume] = std::make_unique<Items>(kTypes[volume]);
  return *made[volume];
}

// The data of `path` (a file, or the files below a folder), extent by extent up to each
// file's size: all of it, and what lies in extents the file system marks shared.
struct DataBytes {
  uint64_t all = 0, shared = 0;
};
DataBytes dataBytes(const std::string& path) {
  DataBytes bytes;
  auto count = [&](const fs::path& file) {
    const uint64_t size = fs::file_size(file);
    for (const auto& e : ha::test::extentsOf(file)) {
      if (e.logical >= size) break;
      const uint64_t n = std::min(e.length, size - e.logical);
      bytes.all += n;
      if (e.shared) bytes.shared += n;
    }
  };
  if (fs::is_directory(path)) {
    for (const auto& entry : fs::recursive_directory_iterator(path))
      if (entry.is_regular_file()) count(entry.path());
  } else if (fs::is_regular_file(path)) {
    count(path);
  }
  return bytes;
}

// Two agents: with the kernel's copy (the shipped setting) and without it. Each root is made
// just before its agent starts: a root is the process's system root while it is written.
struct Agents {
  std::optional<ha::test::RunningAgent> withKernelCopy, withoutKernelCopy, peer;
  bool ready = false;
  Agents() {
    ha::test::enterPrivateNetworkNamespace();
    withKernelCopy.emplace();
    if (const char* launcher = std::getenv("COPY_BENCH_LAUNCHER")) {
      std::istringstream words(launcher);
      for (std::string word; words >> word;) withKernelCopy->launcher.push_back(word);
    }
    ready = withKernelCopy->start();
    if (kPeerAgent) {
      // The shell drops the shipped binary the launcher is given and runs the peer instead.
      peer.emplace();
      peer->launcher = {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", kPeerAgent};
      ready = ready && peer->start();
    }
    withoutKernelCopy.emplace();
    withoutKernelCopy->root.setTunables({{"Kernel_Copy", ha::Value::boolean(false)}});
    ready = ready && withoutKernelCopy->start();
  }
};

Agents& agents() {
  static Agents a;
  return a;
}

// 1175 on a logged-in connection: `from` copied into `folder` under `name`.
bool agentCopy(ha::test::ProtocolClient& client, const std::string& from, const std::string& folder,
               const std::string& name) {
  const ha::Value options = ha::Value::dictionary(
      {{"E", ha::Value::boolean(true)}, {"M", ha::Value::boolean(true)}, {"7", ha::Value::boolean(true)}});
  ha::Value::Dictionary args{{"0", ha::Value(from)}, {"1", ha::Value(folder)}, {"2", ha::Value(name)}, {"3", options}};
  auto reply = client.call(ha::test::agentRequest(ha::FourCC(1175), ha::Value::dictionary(args)), 1800);
  const ha::Value* result = reply && reply->value ? reply->value->find("8") : nullptr;
  return result && result->intValue() == 0;
}

struct Side {
  std::string name;
  std::function<bool()> turn;  // one copy, timed
  std::string copy;            // what the turn made, removed after it
  std::vector<double> seconds;
  double leastShared = 1;  // of the copies it made: shared bytes over the source's data
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void CopyVsCp(benchmark::State& state) {
  const int64_t volume = state.range(0), which = state.range(1);
  const bool cold = state.range(2) != 0;
  if (::geteuid() != 0) return state.SkipWithError("needs root");
  Items& it = items(volume);
  if (!it.volume.ready() || !agents().ready) return state.SkipWithError("no volume or no agent");
  ha::test::ProtocolClient kernel, buffered, peer;
  if (!ha::test::logIn(kernel, agents().withKernelCopy->port()) ||
      (kBuffered && !ha::test::logIn(buffered, agents().withoutKernelCopy->port())) ||
      (kPeerAgent && !ha::test::logIn(peer, agents().peer->port())))
    return state.SkipWithError("no login");
  const std::string from = it.source(which), folder = it.volume.mountPoint().string();
  // btrfs's peer of the large file is the copy that must share extents, whatever cp's default.
  const bool reflink = volume == 2 && which == 1;
  const std::string cp = which == 2 ? "cp -a --sparse=always '" : reflink ? "cp --reflink=always -a '" : "cp -a '";
  std::vector<Side> sides;
  sides.push_back({"agent", [&] { return agentCopy(kernel, from, folder, "agent-copy"); }, folder + "/agent-copy", {}});
  sides.push_back({reflink ? "cp_reflink" : "cp",
                   [&] { return std::system((cp + from + "' '" + folder + "/cp-copy'").c_str()) == 0; },
                   folder + "/cp-copy",
                   {}});
  if (kBuffered)
    sides.push_back(
        {"buffered", [&] { return agentCopy(buffered, from, folder, "buffered-copy"); }, folder + "/buffered-copy", {}});
  if (kPeerAgent)
    sides.push_back({"peer", [&] { return agentCopy(peer, from, folder, "peer-copy"); }, folder + "/peer-copy", {}});

  const double sourceData = double(dataBytes(from).all);
  bool ok = true;
  // One copy by each side, not counted: the first timed copy would otherwise meet the
  // agents' start-up work (their key-making threads) and pages the case has not touched yet.
  for (const Side& side : sides) {
    ok = side.turn() && ok;
    ::sync();
    fs::remove_all(side.copy);
  }
  if (!cold) run("find '" + from + "' -type f -exec cat {} + >/dev/null");
  size_t first = 0;
  for (auto _ : state) {
    double agentSeconds = 0;
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(first + k) % sides.size()];
      if (cold)
        dropCaches();
      else
        ::sync();
      const auto start = Clock::now();
      ok = side.turn() && ok;
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      side.seconds.push_back(seconds);
      if (&side == &sides[0]) agentSeconds = seconds;
      ::sync();  // the copies' extents allocated at once, not file by file
      side.leastShared = std::min(side.leastShared, sourceData ? double(dataBytes(side.copy).shared) / sourceData : 0);
      fs::remove_all(side.copy);
    }
    first = (first + 1) % sides.size();
    state.SetIterationTime(agentSeconds);
  }
  if (!ok) state.SkipWithError("a copy failed");
  const double bytes = double(it.bytes(which));
  const Side& cpSide = sides[1];
  const double cpMedian = median(cpSide.seconds);
  for (const auto& side : sides) {
    const auto [low, high] = std::minmax_element(side.seconds.begin(), side.seconds.end());
    state.counters[side.name + "_MB/s"] = bytes / median(side.seconds) / 1e6;
    state.counters[side.name + "_min"] = bytes / *high / 1e6;
    state.counters[side.name + "_max"] = bytes / *low / 1e6;
    state.counters[side.name + "_shared"] = side.leastShared;
    if (&side == &cpSide) continue;
    std::vector<double> ratios;  // run by run: both copies made in the same iteration
    for (size_t i = 0; i < side.seconds.size(); ++i) ratios.push_back(cpSide.seconds[i] / side.seconds[i]);
    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    const std::string ratio = side.name + "/" + cpSide.name;
    state.counters[ratio] = cpMedian / median(side.seconds);
    state.counters[ratio + "_min"] = *lowest;
    state.counters[ratio + "_max"] = *highest;
  }
}
BENCHMARK(CopyVsCp)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {1, 0}})
    ->Args({0, 2, 1})
    ->ArgsProduct({{0, 1}, {3}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kRuns);

}  // namespace
BENCHMARK_MAIN();
