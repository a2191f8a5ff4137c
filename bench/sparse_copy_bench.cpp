// A 5 GiB sparse file with 1 MiB of data at each of four places (one at its end), copied
// over TCP by the agent binary and by the system's cp in the same run, the caches dropped
// before every copy:
//   Copy1175/d   the copy engine (1175, by path, synchronous; "E", "M" and "7" as a client's
//                copy asks)
//   Copy1031/d   copy by path (1031)
//   CpSparseAlways/d   cp --sparse=always
// d = 0: into another folder of the source's ext4 volume; d = 1: onto an xfs volume. Beside
// the time, the counters give what the copy occupies (dest_MiB, from st_blocks) next to
// what the source occupies (src_MiB), so that a copy that filled the holes (5 GiB) shows at
// once. Each copy is removed outside the timing. Needs root (loop volumes; the agent runs in
// a private network namespace).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agent/agent_session_fixture.h"
#include "support/loop_volume.h"
#include "support/network_namespace.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSparseBytes = uint64_t(5) << 30, kDataBytes = uint64_t(1) << 20;
constexpr uint64_t kVolumeBytes = uint64_t(1) << 30;  // far less than the file: holes must stay holes

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

void dropCaches() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3";
}

double occupiedMiB(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? double(st.st_blocks) * 512 / (1 << 20) : -1;
}

// The ext4 volume with the sparse file and an xfs volume beside it, made once.
struct Volumes {
  ha::test::LoopVolume ext4{"ext4", kVolumeBytes}, xfs{"xfs", kVolumeBytes};
  Volumes() {
    if (!ready()) return;
    const std::string sparse = source();
    for (uint64_t at : {uint64_t(0), kSparseBytes / 3, kSparseBytes / 3 * 2, kSparseBytes - kDataBytes})
      run("head -c " + std::to_string(kDataBytes) + " /dev/urandom | dd of='" + sparse +
          "' bs=1M seek=" + std::to_string(at >> 20) + " conv=notrunc status=none");
    fs::create_directory(ext4 / "to");
  }
  bool ready() const { return ext4.ready() && xfs.ready(); }
  std::string source() const { return (ext4 / "sparse").string(); }
  std::string folder(int64_t destination) const {
    return destination ? xfs.mountPoint().string() : (ext4 / "to").string();
  }
};

Volumes& volumes() {
  static Volumes v;
  return v;
}

struct Agent {
  std::optional<ha::test::RunningAgent> agent;
  bool ready = false;
  Agent() {
    ha::test::enterPrivateNetworkNamespace();
    agent.emplace();
    ready = agent->start();
  }
};

Agent& agent() {
  static Agent a;
  return a;
}

bool usable(benchmark::State& state) {
  if (::geteuid() != 0 || !volumes().ready()) return state.SkipWithError("needs root and loop volumes"), false;
  return true;
}

void report(benchmark::State& state, double occupied) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSparseBytes));
  state.counters["dest_MiB"] = occupied;
  state.counters["src_MiB"] = occupiedMiB(volumes().source());
}

// Times `copyOnce`, which makes `copy`, with the caches dropped before each copy.
template <class Copy>
void timeCopies(benchmark::State& state, const std::string& copy, Copy copyOnce) {
  double occupied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dropCaches();
    state.ResumeTiming();
    const bool done = copyOnce();
    state.PauseTiming();
    if (!done) state.SkipWithError("the copy failed");
    occupied = occupiedMiB(copy);
    fs::remove_all(copy);
    state.ResumeTiming();
  }
  report(state, occupied);
}

// One agent command per copy; `succeeded` judges its reply.
template <class Request, class Succeeded>
void agentCopy(benchmark::State& state, Request request, Succeeded succeeded) {
  if (!usable(state)) return;
  if (!agent().ready) return state.SkipWithError("no agent");
  ha::test::ProtocolClient client;
  if (!ha::test::logIn(client, agent().agent->port())) return state.SkipWithError("no login");
  const std::string copy = volumes().folder(state.range(0)) + "/copy";
  timeCopies(state, copy, [&] {
    auto reply = client.call(request(copy), 1800);
    return reply && reply->value && succeeded(*reply->value);
  });
}

void Copy1175(benchmark::State& state) {
  const ha::Value options = ha::Value::dictionary(
      {{"E", ha::Value::boolean(true)}, {"M", ha::Value::boolean(true)}, {"7", ha::Value::boolean(true)}});
  agentCopy(
      state,
      [&](const std::string& copy) {
        const fs::path to(copy);
        return ha::test::agentRequest(ha::FourCC(1175), ha::Value::dictionary({{"0", ha::Value(volumes().source())},
                                                                               {"1", ha::Value(to.parent_path())},
                                                                               {"2", ha::Value(to.filename())},
                                                                               {"3", options}}));
      },
      [](const ha::Value& v) {
        const ha::Value* result = v.find("8");
        return result && result->intValue() == 0;
      });
}

void Copy1031(benchmark::State& state) {
  agentCopy(
      state,
      [](const std::string& copy) {
        return ha::test::agentRequest(
            ha::FourCC(1031), ha::Value::dictionary({{"0", ha::Value(volumes().source())}, {"1", ha::Value(copy)}}));
      },
      [](const ha::Value& v) { return v.boolValue(); });
}

void CpSparseAlways(benchmark::State& state) {
  if (!usable(state)) return;
  const std::string copy = volumes().folder(state.range(0)) + "/cp-copy";
  timeCopies(state, copy, [&] {
    return std::system(("cp --sparse=always '" + volumes().source() + "' '" + copy + "'").c_str()) == 0;
  });
}

BENCHMARK(Copy1175)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Copy1031)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(CpSparseAlways)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
